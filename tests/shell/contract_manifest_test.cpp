/*
 * Tests the contract manifest: the embedded copy against the repository file and its checksum
 * script, the values the loader extracts, catalogue lookups, a table of one-field edits that must
 * or must not load, and the load-once cell. The helpers read the repository file afresh on each
 * call, so every edit starts from the shipped document. The process-wide manifest is swapped
 * through reset_contract_manifest_for_testing. Tests that swap it set it back with std::nullopt,
 * after which lookups answer from the embedded manifest again.
 */
#include "shell/contract_manifest.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "shell_test_env.hpp"

namespace norva::shell {
namespace {

using json::Json;

std::string manifest_file() {
  return test::read_file(test::repository_root() / "contract" / "desktop-contract-manifest.json");
}

// Returns a freshly parsed copy on each call, so an edit in one case never leaks into the next.
Json manifest_json() { return *json::read_strict(manifest_file()); }

TEST(ContractManifest, FileChecksumAndEmbeddedCopyAgree) {
  // The embedded manifest must equal the repository file byte for byte, and the checksum script
  // run with --check on the default document must exit 0; its error output is printed on failure.
  EXPECT_EQ(embedded_contract_manifest(), manifest_file());
  test::ProcessOptions options;
  options.env = test::current_environment();
  auto r = test::run_process({"/usr/bin/python3", (test::repository_root() / "contract" / "contract_checksum.py").string(),
                              "--check"},
                             options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(ContractManifest, ChecksumScriptRefusesADriftedDocument) {
  test::TempDir dir;
  Json doc = manifest_json();
  // The shipped value is 10, as EmbeddedManifestValues shows, so writing 11 without updating the
  // checksum makes the document drift and the script must exit 1.
  doc["protocol"]["limits"]["repair_feedback_items"] = 11;
  test::write_file(dir / "m.json", json::write_pretty_receipt(json::sorted_keys(doc)));
  test::ProcessOptions options;
  options.env = test::current_environment();
  auto r = test::run_process({"/usr/bin/python3", (test::repository_root() / "contract" / "contract_checksum.py").string(),
                              "--check", (dir / "m.json").string()},
                             options);
  EXPECT_EQ(r.exit_code, 1);
}

TEST(ContractManifest, EmbeddedManifestValues) {
  // load_contract_manifest works from the embedded copy, so these numbers pin the shipped limits,
  // and an edit to the manifest must update them.
  auto m = load_contract_manifest();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->model_catalogue.size(), 5u);
  EXPECT_EQ(m->customer_turn_output_tokens, 200000u);
  EXPECT_EQ(m->system_contract_max_length, 24000u);
  EXPECT_EQ(m->repair_feedback_items, 10u);
  EXPECT_EQ(m->repair_feedback_item_chars, 200u);
  const Json doc = manifest_json();
  EXPECT_EQ(doc["schema_version"], "norva-desktop-contract-manifest-v1");
  EXPECT_EQ(doc["models"]["AdapterRequest"]["properties"]["system_contract"]["minLength"], 1);
}

TEST(ContractManifest, CatalogueQueries) {
  // Resetting with std::nullopt puts the process-wide cell back on the embedded manifest, so a
  // replacement left by another test cannot change these answers.
  reset_contract_manifest_for_testing(std::nullopt);
  const struct {
    const char* id;
    bool in_catalogue;
    // Empty when the id is not catalogued, so the status lookup must agree with the membership
    // lookup row by row.
    std::optional<std::string> status;
  } cases[] = {
      {"gpt-5.6-sol", true, "reference"},
      {"gpt-6-astra", true, "experimental"},
      {"gpt-5.6-terra", true, "experimental"},  // development only, still catalogued
      {"gpt-5.6-luna", true, "experimental"},
      {"claude-opus-5", true, "experimental"},
      {"GPT-5.6-SOL", false, std::nullopt},
      {"gpt-5.6-sol-2026-01-01", false, std::nullopt},
      {"", false, std::nullopt},
  };
  // Lookups match identifiers exactly: an upper-case or suffixed form of a catalogued id is
  // absent, and so is the empty string.
  for (const auto& c : cases) {
    EXPECT_EQ(is_catalogue_model(c.id), c.in_catalogue) << c.id;
    EXPECT_EQ(catalogue_selection_status(c.id), c.status) << c.id;
  }
}

// One mutation of the embedded document and whether it still loads.
struct Mutation {
  const char* name;
  // Edits the parsed document in place; the caller then writes it back to text and loads it.
  void (*apply)(Json&);
  bool loads;
};

// These return references into the document, so a case lambda can assign or erase through them in
// one expression.
Json& limits(Json& d) { return d["protocol"]["limits"]; }
Json& max_length(Json& d) { return d["models"]["AdapterRequest"]["properties"]["system_contract"]["maxLength"]; }

TEST(ContractManifest, LoadRulesTable) {
  // Bounds traced from the rows: repair_feedback_items accepts whole numbers from 1 to 100, and
  // 10.0 and -1 fail. repair_feedback_item_chars tops out at 1000, and maxLength accepts 1 to
  // 4194304. customer_turn_output_tokens must be non-zero and may be the largest 64-bit value. A
  // float fails even when its value is whole, and an edited checksum or schema version still
  // loads.
  const Mutation cases[] = {
      {"unchanged", [](Json&) {}, true},
      {"empty catalogue", [](Json& d) { d["model_catalogue"]["models"] = Json::array(); }, false},
      {"catalogue not an array", [](Json& d) { d["model_catalogue"]["models"] = Json::object(); }, false},
      {"no catalogue", [](Json& d) { d.erase("model_catalogue"); }, false},
      {"duplicate identifier",
       [](Json& d) { d["model_catalogue"]["models"].push_back(d["model_catalogue"]["models"][0]); }, false},
      {"entry without identifier", [](Json& d) { d["model_catalogue"]["models"][1].erase("model_identifier"); }, false},
      {"identifier not a string", [](Json& d) { d["model_catalogue"]["models"][1]["model_identifier"] = 5; }, false},
      {"entry not an object", [](Json& d) { d["model_catalogue"]["models"].push_back("gpt-x"); }, false},
      {"status Reference", [](Json& d) { d["model_catalogue"]["models"][0]["selection_status"] = "Reference"; }, false},
      {"status missing", [](Json& d) { d["model_catalogue"]["models"][0].erase("selection_status"); }, false},
      {"repair_feedback_items 0", [](Json& d) { limits(d)["repair_feedback_items"] = 0; }, false},
      {"repair_feedback_items 101", [](Json& d) { limits(d)["repair_feedback_items"] = 101; }, false},
      {"repair_feedback_items 100", [](Json& d) { limits(d)["repair_feedback_items"] = 100; }, true},
      {"repair_feedback_items 10.0", [](Json& d) { limits(d)["repair_feedback_items"] = 10.0; }, false},
      {"repair_feedback_items -1", [](Json& d) { limits(d)["repair_feedback_items"] = -1; }, false},
      {"repair_feedback_items string", [](Json& d) { limits(d)["repair_feedback_items"] = "10"; }, false},
      {"repair_feedback_item_chars 1001", [](Json& d) { limits(d)["repair_feedback_item_chars"] = 1001; }, false},
      {"repair_feedback_item_chars 1000", [](Json& d) { limits(d)["repair_feedback_item_chars"] = 1000; }, true},
      {"repair_feedback_item_chars missing", [](Json& d) { limits(d).erase("repair_feedback_item_chars"); }, false},
      {"customer_turn_output_tokens 0", [](Json& d) { limits(d)["customer_turn_output_tokens"] = 0; }, false},
      {"customer_turn_output_tokens huge",
       [](Json& d) { limits(d)["customer_turn_output_tokens"] = std::uint64_t{18446744073709551615u}; }, true},
      {"customer_turn_output_tokens missing", [](Json& d) { limits(d).erase("customer_turn_output_tokens"); }, false},
      {"limits not an object", [](Json& d) { d["protocol"]["limits"] = Json::array(); }, false},
      {"maxLength 0", [](Json& d) { max_length(d) = 0; }, false},
      {"maxLength 4194305", [](Json& d) { max_length(d) = 4194305; }, false},
      {"maxLength 4194304", [](Json& d) { max_length(d) = 4194304; }, true},
      {"maxLength 1", [](Json& d) { max_length(d) = 1; }, true},
      {"maxLength 24000.0", [](Json& d) { max_length(d) = 24000.0; }, false},
      {"maxLength missing",
       [](Json& d) { d["models"]["AdapterRequest"]["properties"]["system_contract"].erase("maxLength"); }, false},
      {"no AdapterRequest", [](Json& d) { d["models"].erase("AdapterRequest"); }, false},
      {"checksum and version not read",
       [](Json& d) {
         d["contract_checksum_sha256"] = "x";
         d["schema_version"] = 7;
       },
       true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the edits from piling up.
    Json doc = manifest_json();
    c.apply(doc);
    // The edited document goes back to compact text and through load_contract_manifest_from, so
    // the edited value is the only change from the shipped content.
    auto loaded = load_contract_manifest_from(json::write_compact(doc));
    EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
    if (!loaded) {
      // Every refusal, whichever rule it breaks, reports the single code kContractManifestInvalid.
      EXPECT_EQ(loaded.error(), kContractManifestInvalid) << c.name;
    }
  }
  // Text that is not JSON, a top-level array, and the valid document followed by trailing text are
  // each refused.
  EXPECT_FALSE(load_contract_manifest_from("not json"));
  EXPECT_FALSE(load_contract_manifest_from("[]"));
  EXPECT_FALSE(load_contract_manifest_from(manifest_file() + " x"));
}

TEST(ContractManifest, ManyThreadsLoadOnce) {
  std::atomic<int> loads{0};
  // The factory counts its calls and sleeps 20 ms, so the 16 threads are likely to call get while
  // the first load is still running.
  ManifestCell cell([&] {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return load_contract_manifest();
  });
  std::vector<std::thread> threads;
  std::vector<const ContractManifest*> seen(16, nullptr);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto m = cell.get();
      // The address of the shared manifest is recorded, so the test can check that every thread
      // saw the same object rather than equal copies.
      if (m) seen[static_cast<std::size_t>(i)] = m->get();
    });
  }
  for (auto& t : threads) t.join();
  // One factory call and one shared non-null address across all 16 threads show that each caller
  // received the result of the single load.
  EXPECT_EQ(loads.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

TEST(ContractManifest, FailedLoadIsNotRetried) {
  int loads = 0;
  ManifestCell cell([&]() -> Result<ContractManifest> {
    ++loads;
    return fail(kContractManifestInvalid);
  });
  // A failure is cached like a success: the second get returns the same code without calling the
  // factory again.
  EXPECT_EQ(cell.get().error(), kContractManifestInvalid);
  EXPECT_EQ(cell.get().error(), kContractManifestInvalid);
  EXPECT_EQ(loads, 1);

  // The process-wide cell in its failed state: the catalogue questions answer "absent".
  reset_contract_manifest_for_testing(std::string("{}"));
  EXPECT_FALSE(is_catalogue_model("gpt-5.6-sol"));
  EXPECT_EQ(catalogue_selection_status("gpt-5.6-sol"), std::nullopt);
  // With an empty object as the document, the process-wide load fails, and contract_manifest
  // reports the loader's code.
  EXPECT_EQ(contract_manifest().error(), kContractManifestInvalid);
  // Restoring the embedded manifest matters for later tests in the same process, as the next check
  // shows.
  reset_contract_manifest_for_testing(std::nullopt);
  EXPECT_TRUE(is_catalogue_model("gpt-5.6-sol"));
}

}  // namespace
}  // namespace norva::shell
