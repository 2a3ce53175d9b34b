// The capability check without a provider: the order of its early checks, the Codex
// report rules, the path segment of the models address, and the hand-off to the Codex
// runtime through its two calls.
#include "connectors/capability_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "connectors/capability_fixture.hpp"
#include "connectors/chat_completions.hpp"
#include "connectors/connector_permit.hpp"

namespace norva::connectors {
namespace {

using json::Json;

std::string code(const Result<Json>& r) { return r ? "ok" : r.error().str(); }

TEST(ModelPathSegment, EncodesExactlyTheListedBytes) {
  const struct {
    std::string model, segment;
  } cases[] = {
      {"gpt-5.6-sol", "gpt-5.6-sol"},
      {"model with blanks", "model%20with%20blanks"},
      {"gpt#5", "gpt%235"},
      {"100%", "100%25"},
      {"%41", "%2541"},  // an encoded-looking text is encoded again, never decoded
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"what?x=1", "what%3Fx=1"},
      {"q\"<>`{}\\", "q%22%3C%3E%60%7B%7D%5C"},
      {std::string("\x00\x01\x1f\x7f", 4), "%00%01%1F%7F"},
      {"tab\there", "tab%09here"},
      {"m\xc3\xb6"
       "del-\xe2\x82\xac",
       "m%C3%B6del-%E2%82%AC"},
      {"keep:@!$&'()*+,;=[]|^~._-", "keep:@!$&'()*+,;=[]|^~._-"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_model_path_segment(c.model), c.segment) << c.model;
}

TEST(ModelsEndpointUrl, CatalogueModelsOnly) {
  fixture::ConnectorEnvironment env;
  shell::reset_contract_manifest_for_testing(fixture::manifest_with_models({"a b/c"}));
  EXPECT_EQ(models_endpoint_url("a b/c").value_or(""), "https://api.openai.com/v1/models/a%20b%2Fc");
  auto outside = models_endpoint_url("a b");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "connector_model_not_reviewed");
}

TEST(CodexCapabilityReport, MutationsThatFailPostValidation) {
  const std::string model = "gpt-5.6-sol";
  const std::string hex64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const struct {
    const char* member;
    Json value;  // discarded means: remove the member
  } cases[] = {
      {"schema_version", Json(Json::value_t::discarded)},
      {"schema_version", "norva-codex-capability-receipt-v2"},
      {"requested_model_identifier", "gpt-5.6-sol "},
      {"requested_model_identifier", Json(Json::value_t::discarded)},
      {"provider_reported_model_identifier", Json(Json::value_t::discarded)},
      {"provider_reported_model_identifier", "gpt-5.6-sol"},
      {"input_tokens", 0},
      {"input_tokens", 1000001},
      {"input_tokens", -1},
      {"input_tokens", 12.0},
      {"input_tokens", "12"},
      {"output_tokens", 0},
      {"output_tokens", 100001},
      {"output_tokens", Json(Json::value_t::discarded)},
      {"tool_action_count", 1},
      {"tool_action_count", 0.0},
      {"tool_action_count", Json(Json::value_t::discarded)},
      {"outcome", "failed"},
      {"outcome", nullptr},
      {"sdk_version", "unavailable"},
      {"sdk_version", std::string(51, '1')},
      {"sdk_version", ""},
      {"sdk_version", "0.169/0"},
      {"sdk_version", 169},
      {"codex_version", "unavailable"},
      {"codex_version", std::string(81, 'c')},
      {"codex_version", "codex \xc3\xa9"},
      {"started_at", std::string(65, '2')},
      {"started_at", "2026-03-01\n"},
      {"completed_at", Json(Json::value_t::discarded)},
      {"completed_at", "2026-03-01T10:11:19Z;"},
      {"request_contract_sha256", hex64.substr(0, 63)},
      {"request_contract_sha256", hex64 + "0"},
      {"request_contract_sha256", std::string(64, 'g')},
      {"request_contract_sha256", Json(Json::value_t::discarded)},
  };
  for (const auto& c : cases) {
    Json report = fixture::codex_report(model);
    if (c.value.is_discarded()) {
      report.erase(c.member);
    } else {
      report[c.member] = c.value;
    }
    auto r = build_codex_capability_receipt(report, model, "reference");
    EXPECT_EQ(code(r), "connector_capability_post_validation_failed") << c.member << " = " << c.value.dump();
  }
}

TEST(CodexCapabilityReport, ValuesAtTheirBoundsPass) {
  const std::string model = "gpt-5.6-sol";
  Json report = fixture::codex_report(model);
  report["input_tokens"] = 1000000;
  report["output_tokens"] = 100000;
  report["sdk_version"] = std::string(50, 'S');
  report["codex_version"] = std::string(80, 'C');
  report["started_at"] = std::string(62, '1') + "+-";
  report["completed_at"] = "1 ._:+-";
  report["request_contract_sha256"] = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  report["extra_member"] = Json::array();  // outside the report's table: ignored
  auto r = build_codex_capability_receipt(report, model, "reference");
  ASSERT_TRUE(r) << r.error().str();
  EXPECT_EQ((*r)["request_contract_sha256"], "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08");
  EXPECT_EQ((*r)["input_tokens"], 1000000);
  EXPECT_EQ((*r)["output_tokens"], 100000);
  EXPECT_EQ((*r)["connector_kind"], "codex_subscription");
  EXPECT_EQ((*r)["provider_reported_model_identifier"], nullptr);
  EXPECT_EQ((*r)["model_assurance"], "reference");
  EXPECT_EQ((*r)["started_at"], report["started_at"]);
  EXPECT_EQ((*r)["completed_at"], "1 ._:+-");
  EXPECT_EQ(r->size(), 15u);
  EXPECT_FALSE(r->contains("extra_member"));

  for (const Json& not_object : {Json::array(), Json("passed"), Json(nullptr)}) {
    EXPECT_EQ(code(build_codex_capability_receipt(not_object, model, "reference")),
              "connector_sidecar_response_invalid");
  }
}

class CapabilityCheckOrder : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(connector_semaphore().available(), 2u) << "the permit is given back"; }

  // Codex calls that record what they saw; their answers are set per test.
  CodexRuntimeCalls recording_calls() {
    CodexRuntimeCalls calls;
    calls.check_session_and_status = [this](std::string_view model) -> Status {
      seen_.push_back("check " + std::string(model) + " permits " + std::to_string(connector_semaphore().available()));
      return check_answer_;
    };
    calls.run_capability = [this](std::string_view model, std::string_view assurance) -> Result<Json> {
      seen_.push_back("run " + std::string(model) + " " + std::string(assurance));
      return run_answer_;
    };
    return calls;
  }
  std::vector<std::string> receipts() const { return fixture::receipt_names(env_.folders()); }

  fixture::ConnectorEnvironment env_;
  std::vector<std::string> seen_;
  Status check_answer_;
  Result<Json> run_answer_ = fail("connector_sidecar_timeout");
};

TEST_F(CapabilityCheckOrder, EarlyChecksInOrder) {
  env_.set_key("sk-order");
  const struct {
    const char* kind;
    const char* model;
    const char* assurance;
    const char* expected;
  } cases[] = {
      // The assurance comes first, even before an unknown kind.
      {"fake_local", "gpt-9-unknown", "reference", "connector_model_assurance_invalid"},
      {"openai_api", "gpt-9-unknown", "reference", "connector_model_assurance_invalid"},
      {"openai_api", "gpt-5.6-sol", "Reference", "connector_model_assurance_invalid"},
      {"openai_api", "gpt-5.6-sol", "experimental", "connector_model_assurance_invalid"},
      {"openai_api", "gpt-6-astra", "reference", "connector_model_assurance_invalid"},
      {"codex_subscription", "gpt-5.6-sol", "", "connector_model_assurance_invalid"},
      {"fake_local", "gpt-5.6-sol", "reference", "connector_kind_forbidden"},
      {"OPENAI_API", "gpt-5.6-sol", "reference", "connector_kind_forbidden"},
      {"openai_api ", "gpt-5.6-sol", "reference", "connector_kind_forbidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code(run_capability_check(c.kind, c.model, c.assurance, recording_calls())), c.expected)
        << c.kind << " / " << c.model << " / " << c.assurance;
  }
  EXPECT_TRUE(seen_.empty()) << "the Codex runtime is never reached";
  EXPECT_TRUE(receipts().empty());
}

TEST_F(CapabilityCheckOrder, ManifestThatFailsToLoad) {
  shell::reset_contract_manifest_for_testing(std::string("{}"));
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})),
            "connector_model_assurance_invalid");
}

TEST_F(CapabilityCheckOrder, OpenaiKeyChecksComeBeforeAnyRequest) {
  // An origin nothing listens on: reaching the network would give transport_failed.
  ASSERT_TRUE(set_provider_endpoint_for_testing("https://127.0.0.1:9", ""));
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})), "connector_credential_missing");
  env_.set_key(" \t\n\xe3\x80\x80");
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})), "connector_credential_missing");
  // Present once trimmed, but a line feed makes no header value.
  env_.set_key("sk-live\n");
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})), "connector_credential_invalid");
  env_.store().fail_all(platform::MemoryCredentialBackend::Op::read_text);
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})), "credential_store_unavailable");
  env_.store().clear_faults();
  // The key is read a second time for the request; that read can fail on its own.
  env_.set_key("sk-live");
  env_.store().fail(platform::MemoryCredentialBackend::Op::read_text, "norva.openai_api_key", 1, 1);
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})), "credential_store_unavailable");
  env_.store().clear_faults();
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})), "connector_transport_failed");
  reset_provider_endpoint_for_testing();
  EXPECT_TRUE(receipts().empty());
}

TEST_F(CapabilityCheckOrder, CodexBranchWithoutRuntime) {
  EXPECT_EQ(code(run_capability_check("codex_subscription", "gpt-5.6-sol", "reference", {})),
            "command_not_implemented");
  CodexRuntimeCalls only_check = recording_calls();
  only_check.run_capability = nullptr;
  EXPECT_EQ(code(run_capability_check("codex_subscription", "gpt-5.6-sol", "reference", only_check)),
            "command_not_implemented");
  EXPECT_EQ(seen_, std::vector<std::string>{"check gpt-5.6-sol permits 0"});
}

TEST_F(CapabilityCheckOrder, CodexBranchThroughTheRuntimeCalls) {
  check_answer_ = fail("connector_codex_session_binding_mismatch");
  EXPECT_EQ(code(run_capability_check("codex_subscription", "gpt-6-astra", "experimental", recording_calls())),
            "connector_codex_session_binding_mismatch");
  EXPECT_EQ(seen_, std::vector<std::string>{"check gpt-6-astra permits 0"}) << "no run after a failed check";

  seen_.clear();
  check_answer_ = {};
  EXPECT_EQ(code(run_capability_check("codex_subscription", "gpt-6-astra", "experimental", recording_calls())),
            "connector_sidecar_timeout");
  EXPECT_TRUE(receipts().empty());

  seen_.clear();
  run_answer_ = build_codex_capability_receipt(fixture::codex_report("gpt-6-astra"), "gpt-6-astra", "experimental");
  ASSERT_TRUE(run_answer_);
  auto r = run_capability_check("codex_subscription", "gpt-6-astra", "experimental", recording_calls());
  ASSERT_TRUE(r) << r.error().str();
  EXPECT_EQ(seen_, (std::vector<std::string>{"check gpt-6-astra permits 0", "run gpt-6-astra experimental"}));
  EXPECT_EQ(r->size(), 17u);
  EXPECT_EQ((*r)["codex_version"], "codex-cli 0.169.0");
  EXPECT_EQ((*r)["input_tokens"], 812);
  EXPECT_TRUE((*r)["receipt_id"].get<std::string>().find("-codex_subscription-") != std::string::npos);
  ASSERT_EQ(receipts().size(), 1u);
}

TEST_F(CapabilityCheckOrder, OpenaiKindNeverCallsTheCodexRuntime) {
  ASSERT_TRUE(set_provider_endpoint_for_testing("https://127.0.0.1:9", ""));
  env_.set_key("sk-live");
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", recording_calls())),
            "connector_transport_failed");
  reset_provider_endpoint_for_testing();
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace norva::connectors
