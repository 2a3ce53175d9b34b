// Capability receipts on disk: exact bytes and name, the payload digest recomputed by
// an independent reader, the payload limit and the failures that write nothing.
#include "connectors/capability_receipt.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "connectors/capability_fixture.hpp"
#include "platform/clock.hpp"
#include "shell/shell_test_env.hpp"
#include "support/test_support.hpp"

namespace norva::connectors {
namespace {

using json::Json;

// The receipt id takes its milliseconds from this clock value, not from started_at or completed_at
// (…100 and …120 in the content below).
constexpr std::int64_t kNowMs = 1700000000123;

// The fifteen members of an "openai_api" proof, deliberately not in key order.
Json openai_content() {
  // Key order here does not matter: the written file and the payload digest both use sorted keys.
  Json r = Json::object();
  r["tool_action_count"] = 0;
  r["schema_version"] = "norva-capability-receipt-v1";
  r["connector_kind"] = "openai_api";
  r["requested_model_identifier"] = "gpt-5.6-sol";
  r["provider_reported_model_identifier"] = "gpt-5.6-sol-2026-01-15";
  r["model_assurance"] = "reference";
  r["app_version"] = "0.1.37";
  r["sdk_version"] = nullptr;
  r["codex_version"] = nullptr;
  r["input_tokens"] = nullptr;
  r["output_tokens"] = nullptr;
  r["outcome"] = "passed";
  r["started_at"] = "unix-ms:1700000000100";
  r["completed_at"] = "unix-ms:1700000000120";
  r["request_contract_sha256"] = "6955301664cbaeb868ee9d10fa5253bed9d51f34b41162d3564485858549aa2c";
  return r;
}

class CapabilityReceipts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is pinned so the receipt id and file name are predictable.
    clock::set_source_for_testing(
        [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); });
  }
  void TearDown() override { clock::set_source_for_testing({}); }

  std::filesystem::path folder() const { return folders_.norva_data() / "capability-receipts"; }
  std::vector<std::string> names() const { return fixture::receipt_names(folders_); }
  // Runs a separate Python reader on the file and parses its JSON output. On a non-zero exit it
  // records a failure and returns null, so later lookups fail their comparisons instead of
  // throwing.
  static Json reference_check(const std::filesystem::path& file) {
    auto r = test::run_process(
        {"/usr/bin/python3", (test::source_dir() / "tests" / "connectors" / "capability_receipt_reference.py").string(),
         file.string()},
        test::ProcessOptions{test::current_environment(), "", std::chrono::seconds(30)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }

  test::UserFolders folders_;
};

TEST_F(CapabilityReceipts, FileBytesNameAndReply) {
  auto written = write_capability_receipt(openai_content());
  ASSERT_TRUE(written) << written.error().str();
  // Digest of the compact payload, computed with Python's json and hashlib.
  const std::string sha = "73da4c11db87a4d650c301e785adccff4172a60e991860bca5f98aa2d04fb02a";
  // 1700000000123 is kNowMs, followed by the kind and the first 16 hex digits of sha.
  const std::string id = "1700000000123-openai_api-" + sha.substr(0, 16);
  // Sorted keys, two-space indent and no final newline. receipt_id and receipt_payload_sha256 take
  // their sorted places among the 15 given members.
  const std::string expected =
      "{\n"
      "  \"app_version\": \"0.1.37\",\n"
      "  \"codex_version\": null,\n"
      "  \"completed_at\": \"unix-ms:1700000000120\",\n"
      "  \"connector_kind\": \"openai_api\",\n"
      "  \"input_tokens\": null,\n"
      "  \"model_assurance\": \"reference\",\n"
      "  \"outcome\": \"passed\",\n"
      "  \"output_tokens\": null,\n"
      "  \"provider_reported_model_identifier\": \"gpt-5.6-sol-2026-01-15\",\n"
      "  \"receipt_id\": \"" +
      id +
      "\",\n"
      "  \"receipt_payload_sha256\": \"" +
      sha +
      "\",\n"
      "  \"request_contract_sha256\": \"6955301664cbaeb868ee9d10fa5253bed9d51f34b41162d3564485858549aa2c\",\n"
      "  \"requested_model_identifier\": \"gpt-5.6-sol\",\n"
      "  \"schema_version\": \"norva-capability-receipt-v1\",\n"
      "  \"sdk_version\": null,\n"
      "  \"started_at\": \"unix-ms:1700000000100\",\n"
      "  \"tool_action_count\": 0\n"
      "}";
  ASSERT_EQ(names(), std::vector<std::string>{id + ".json"});
  EXPECT_EQ(test::read_file(folder() / (id + ".json")), expected);
  EXPECT_EQ(json::write_pretty_receipt(*written), expected) << "the reply is what was written";
}

TEST_F(CapabilityReceipts, IndependentReaderAgreesOnDigestAndForm) {
  // Strings that test the escaping rules: quote, reverse solidus, the short escapes,
  // other control characters (lower-case hex), DEL and non-ASCII written as UTF-8.
  Json content = openai_content();
  content["requested_model_identifier"] =
      "m\xc3\xb6"
      "del \"q\" \\ \b\f\n\r\t \x01\x1f \x7f \xe2\x82\xac \xf0\x9f\x98\x80";
  content["connector_kind"] = "codex_subscription";
  // A seven-digit number checks that integers keep their exact form in both the digest and the
  // file.
  content["input_tokens"] = 1000000;
  auto written = write_capability_receipt(content);
  ASSERT_TRUE(written) << written.error().str();
  const std::string id = (*written)["receipt_id"].get<std::string>();
  const Json check = reference_check(folder() / (id + ".json"));
  EXPECT_EQ(check["payload_sha256"], (*written)["receipt_payload_sha256"]);
  EXPECT_EQ(check["file_is_pretty_form"], true);
  // The reader recovers the id's parts from the file alone; the kind is taken from the content,
  // here changed to "codex_subscription".
  EXPECT_EQ(check["id_millis"], "1700000000123");
  EXPECT_EQ(check["id_kind"], "codex_subscription");
  EXPECT_EQ(check["id_prefix"], (*written)["receipt_payload_sha256"].get<std::string>().substr(0, 16));
  const Json keys = check["keys_in_file_order"];
  // The two added members land at positions 9 and 10, because "provider_…" sorts before
  // "receipt_…" and "receipt_…" before "request_…".
  ASSERT_EQ(keys.size(), 17u);
  EXPECT_EQ(keys.front(), "app_version");
  EXPECT_EQ(keys[8], "provider_reported_model_identifier");
  EXPECT_EQ(keys[9], "receipt_id");
  EXPECT_EQ(keys[10], "receipt_payload_sha256");
  EXPECT_EQ(keys.back(), "tool_action_count");
}

TEST_F(CapabilityReceipts, PayloadLimitIsInclusive) {
  Json content = openai_content();
  // The limit is measured on the compact, key-sorted payload, without the two members the writer
  // adds.
  const std::size_t base = json::write_compact_sorted(content).size();
  // The member adds `,"zz_pad":""` (12 bytes) and its text to the payload.
  const std::size_t fits = kMaxCapabilityPayloadBytes - base - 12;
  content["zz_pad"] = std::string(fits, 'x');
  ASSERT_EQ(json::write_compact_sorted(content).size(), kMaxCapabilityPayloadBytes);
  EXPECT_TRUE(write_capability_receipt(content));
  content["zz_pad"] = std::string(fits + 1, 'x');
  auto refused = write_capability_receipt(content);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "capability_receipt_invalid");
  // The refused write left no file, so only the first receipt exists.
  EXPECT_EQ(names().size(), 1u) << "only the receipt that fitted was written";
}

TEST_F(CapabilityReceipts, RefusalsWriteNothing) {
  Json no_kind = openai_content();
  no_kind.erase("connector_kind");
  Json number_kind = openai_content();
  number_kind["connector_kind"] = 1;
  Json bad_utf8 = openai_content();
  // The byte 0xff never occurs in UTF-8, so this text cannot be written.
  bad_utf8["requested_model_identifier"] = "gpt-\xff";
  const struct {
    const char* name;
    Json value;
  } cases[] = {
      {"array", Json::array()},
      {"string", "openai_api"},
      {"no connector_kind", no_kind},
      {"connector_kind a number", number_kind},
      {"text that is not UTF-8", bad_utf8},
  };
  for (const auto& c : cases) {
    auto r = write_capability_receipt(c.value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "capability_receipt_invalid") << c.name;
  }
  // Every refusal happens before the folders are created.
  EXPECT_FALSE(std::filesystem::exists(folders_.norva_data())) << "not even the folders";
}

TEST_F(CapabilityReceipts, ClockBefore1970) {
  // Even one millisecond before the epoch is refused, and no file is made.
  clock::set_source_for_testing([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)); });
  auto r = write_capability_receipt(openai_content());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "capability_receipt_time_invalid");
  EXPECT_TRUE(names().empty());
}

TEST_F(CapabilityReceipts, FileWhereAFolderShouldBe) {
  // Both the data folder and the receipt folder are tried as a blocking file. The tree under
  // root/data is cleared before each one so the cases do not affect each other.
  for (const auto& blocked : {folders_.norva_data(), folders_.norva_data() / "capability-receipts"}) {
    std::filesystem::remove_all(folders_.root() / "data");
    std::filesystem::create_directories(blocked.parent_path());
    test::write_file(blocked, "not a folder");
    auto r = write_capability_receipt(openai_content());
    ASSERT_FALSE(r) << blocked;
    EXPECT_EQ(r.error(), "capability_receipt_write_failed") << blocked;
  }
}

TEST_F(CapabilityReceipts, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
  ASSERT_FALSE(std::filesystem::exists(folders_.norva_data()));
  ASSERT_TRUE(write_capability_receipt(openai_content()));
  const auto files = names();
  // One file, ending in ".json", shows that the write did not leave a temporary file beside the
  // receipt.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(".json"));
}

TEST_F(CapabilityReceipts, TheProgramsFolderMadeAgainIsPrivate) {
  // Removed during a run: made again as start-up makes it, whatever the umask.
  const test::ScopedUmask umask(022);
  for (const auto& removed : {folders_.norva_data(), folder()}) {
    std::filesystem::remove_all(removed);
    ASSERT_TRUE(write_capability_receipt(openai_content())) << removed;
    EXPECT_EQ(test::mode_of(folders_.norva_data()), 0700u) << removed;
    EXPECT_EQ(test::mode_of(folder()), 0700u) << removed;
  }
}

TEST(CapabilityReceiptVersion, MatchesTheBuildsVersion) {
  // Receipts name the program's version; a release that bumps the build's version
  // without this text would record the wrong one.
  const std::string cmake = test::read_file(test::source_dir() / "CMakeLists.txt");
  // The trailing blank stops a longer version that merely begins with kAppVersion from matching.
  EXPECT_NE(cmake.find("VERSION " + std::string(kAppVersion) + " "), std::string::npos);
}

}  // namespace
}  // namespace norva::connectors
