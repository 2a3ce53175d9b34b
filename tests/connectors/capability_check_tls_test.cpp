// The "openai_api" capability check against a real HTTPS server on 127.0.0.1: the exact
// request line, the provider's statuses and replies, and the receipt it leaves.
#include <gtest/gtest.h>

#include <filesystem>

#include "connectors/capability_check.hpp"
#include "connectors/capability_fixture.hpp"
#include "connectors/chat_completions.hpp"
#include "connectors/connector_permit.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "support/test_support.hpp"
#include "support/tls_test_server.hpp"

namespace norva::connectors {
namespace {

using json::Json;

// The same constant seeds the credential store, builds the expected Authorization header and is
// searched for in the written receipt, so all three compare against identical bytes.
constexpr const char* kKey = "sk-capability-0123 ";  // the trailing blank is part of the key

// Folds a result into one string, "ok" or the error code, so each table row can state its expected
// outcome as a single text.
std::string code(const Result<Json>& r) { return r ? "ok" : r.error().str(); }

// Plans the server to answer the models route with the decoded model segment followed by the
// suffix. With the default empty suffix the reported identifier equals the requested one; with
// "-2026-01-15" a request for "gpt-6-astra" is answered as "gpt-6-astra-2026-01-15".
Json models_route(const std::string& suffix = "") {
  Json p = Json::object();
  p["models_route"] = Json{{"suffix", suffix}};
  return p;
}

// Plans a fixed status and body whatever the request. Tests add further members to it ("headers",
// "fill", "content_length", "stall_before_head") before handing it to the server.
Json answer(int status, const std::string& body) {
  Json p = Json::object();
  p["status"] = status;
  p["body"] = body;
  return p;
}

// Each test starts with a key in an in-memory credential store, the provider endpoint pointed at
// the loopback server and trusting its CA, an empty request log and the models-route plan.
class CapabilityCheckTls : public test::TlsServerSuite {
 protected:
  void SetUp() override {
    test::TlsServerSuite::SetUp();
    // If the base suite could not start its server, env_ stays unset and the test stops here.
    if (HasFatalFailure()) return;
    env_ = std::make_unique<fixture::ConnectorEnvironment>();
    env_->set_key(kKey);
    // Without this the check would not reach the loopback server or accept its certificate, so
    // every later expectation would be meaningless.
    ASSERT_TRUE(set_provider_endpoint_for_testing(server_->origin(), server_->ca_pem()));
    // Clearing the log here means each test counts only the requests it caused itself.
    server_->clear_requests();
    server_->plan(models_route());
  }
  void TearDown() override {
    // A null server_ means the base set-up provided no server, so none of the state below was
    // changed.
    if (server_ == nullptr) return;
    // An empty source restores the real clock for tests that pinned it.
    clock::set_source_for_testing({});
    reset_provider_endpoint_for_testing();
    // Destroying the environment unhooks the memory credential store and restores the embedded
    // manifest, undoing the catalogue ExactRequestLinePerModel installs.
    env_.reset();
    // At rest the semaphore holds two permits. A check that returned on some path without giving
    // its permit back would leave fewer here, whichever test it was.
    EXPECT_EQ(connector_semaphore().available(), 2u) << "the permit is given back on every path";
  }

  // Lists only this test's receipt folder, which is empty or missing until a check passes.
  std::vector<std::string> receipts() const { return fixture::receipt_names(env_->folders()); }

  std::unique_ptr<fixture::ConnectorEnvironment> env_;
};

// Each model must travel as a single percent-encoded path segment. A slash, "..", "?" and "#" are
// encoded so they cannot change the path or start a query or fragment, a literal "%" is encoded
// again, and the characters in the last row pass unchanged.
TEST_F(CapabilityCheckTls, ExactRequestLinePerModel) {
  const struct {
    std::string model, target;
  } cases[] = {
      {"gpt-5.6-sol", "/v1/models/gpt-5.6-sol"},
      {"model with blanks", "/v1/models/model%20with%20blanks"},
      {"gpt#5", "/v1/models/gpt%235"},
      {"100%", "/v1/models/100%25"},
      {"%2F", "/v1/models/%252F"},
      {"org/model", "/v1/models/org%2Fmodel"},
      {"../models", "/v1/models/..%2Fmodels"},
      {"what?x=1", "/v1/models/what%3Fx=1"},
      {"m\xc3\xb6"
       "del-\xe2\x82\xac",
       "/v1/models/m%C3%B6del-%E2%82%AC"},
      {"q\"<>`{}\\|", "/v1/models/q%22%3C%3E%60%7B%7D%5C|"},
      {"keep:@!$&'()*+,;=~._-", "/v1/models/keep:@!$&'()*+,;=~._-"},
  };
  // All models except the one already in the catalogue are added as "experimental". Without this
  // they would be refused as unreviewed before any request.
  std::vector<std::string> models;
  for (const auto& c : cases) {
    if (c.model != "gpt-5.6-sol") models.push_back(c.model);  // already in the catalogue
  }
  shell::reset_contract_manifest_for_testing(fixture::manifest_with_models(models));

  for (const auto& c : cases) {
    // Cleared per case so requests[0] is always this case's request.
    server_->clear_requests();
    // The assurance passed must match the catalogue's status for the model: "reference" for the
    // built-in entry and "experimental" for the ones added above.
    const std::string assurance = c.model == "gpt-5.6-sol" ? "reference" : "experimental";
    auto r = run_capability_check("openai_api", c.model, assurance, {});
    ASSERT_TRUE(r) << c.model << ": " << r.error().str();
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u) << c.model;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.target) << c.model;
    // A GET with no body is part of the hashed contract "GET /v1/models/<model>" checked below.
    EXPECT_TRUE(requests[0].body.empty());
    // The server decoded the segment back to the very model it was asked for.
    EXPECT_EQ((*r)["provider_reported_model_identifier"], c.model);
    // The request contract names the model as given, not as the address encodes it.
    EXPECT_EQ((*r)["request_contract_sha256"], digest::sha256_hex("GET /v1/models/" + c.model)) << c.model;
  }
}

// The Authorization value must be "Bearer " plus the stored key unchanged, trailing blank
// included. No idempotency-key header may be sent on this read.
TEST_F(CapabilityCheckTls, SendsOnlyTheKeyExactlyAsStored) {
  ASSERT_TRUE(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {}));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string authorization;
  bool idempotency = false;
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "Authorization") authorization = value;
    idempotency |= name == "idempotency-key";
  }
  EXPECT_EQ(authorization, std::string("Bearer ") + kKey);
  EXPECT_FALSE(idempotency);
}

// Success is decided by status first. 200 and 203 with a valid body pass. 204 has no body and is
// read as an invalid reply. Every 3xx is refused even with a valid body. Each 4xx and 5xx becomes
// a code carrying its number.
TEST_F(CapabilityCheckTls, ProviderStatuses) {
  const struct {
    int status;
    const char* body;
    const char* expected;
  } cases[] = {
      {200, R"({"id":"gpt-5.6-sol"})", "ok"},
      {203, R"({"id":"gpt-5.6-sol"})", "ok"},
      {204, "", "connector_provider_response_invalid"},
      {301, "", "connector_redirect_refused"},
      {302, R"({"id":"gpt-5.6-sol"})", "connector_redirect_refused"},
      {399, "", "connector_redirect_refused"},
      {400, "", "connector_provider_http_400"},
      {401, R"({"error":{"message":"bad key"}})", "connector_provider_http_401"},
      {404, "", "connector_provider_http_404"},
      {429, "", "connector_provider_http_429"},
      {500, "", "connector_provider_http_500"},
      {503, "", "connector_provider_http_503"},
  };
  for (const auto& c : cases) {
    Json plan = answer(c.status, c.body);
    // Only 301 and 302 get a Location, and 399 has none, so a refusal cannot depend on whether a
    // Location header is present.
    if (c.status == 301 || c.status == 302) plan["headers"] = Json::parse(R"([["Location","https://127.0.0.1:9/"]])");
    server_->plan(plan);
    server_->clear_requests();
    EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})), c.expected) << c.status;
    // Exactly one request per case shows that no redirect was followed and that 429 and 503 were
    // not retried.
    EXPECT_EQ(server_->requests().size(), 1u) << "no redirect followed, no retry: " << c.status;
  }
  // The folder is never emptied between cases, so it ends with one receipt each for 200 and 203.
  EXPECT_EQ(receipts().size(), 2u) << "a receipt only for the two that passed";
}

// The reported id must equal the requested id exactly, or the requested id followed by "-" and a
// real calendar day. A February 29 in a leap year passes; one outside a leap year, day 30 of
// February, "-latest" or another case of letters is refused. Anything other than an object with a
// string "id" is invalid.
TEST_F(CapabilityCheckTls, ProviderReplies) {
  const struct {
    const char* body;
    const char* expected;  // the reported model on success, else the code
  } cases[] = {
      {R"({"id":"gpt-5.6-sol","object":"model","owned_by":"openai"})", "gpt-5.6-sol"},
      {R"({"id":"gpt-5.6-sol-2024-02-29"})", "gpt-5.6-sol-2024-02-29"},
      // Read as plain JSON: a repeated key keeps its last value.
      {R"({"id":"gpt-6-astra","id":"gpt-5.6-sol-2025-01-31"})", "gpt-5.6-sol-2025-01-31"},
      {R"({"id":"gpt-5.6-sol-2025-02-29"})", "connector_wrong_model_revision"},
      {R"({"id":"gpt-5.6-sol-2025-02-30"})", "connector_wrong_model_revision"},
      {R"({"id":"gpt-5.6-sol-latest"})", "connector_wrong_model_revision"},
      {R"({"id":"GPT-5.6-SOL"})", "connector_wrong_model_revision"},
      {R"({"id":"gpt-6-astra"})", "connector_wrong_model_revision"},
      {R"({"id":5})", "connector_provider_response_invalid"},
      {R"({"id":null})", "connector_provider_response_invalid"},
      {R"({"id":["gpt-5.6-sol"]})", "connector_provider_response_invalid"},
      {R"({"object":"model"})", "connector_provider_response_invalid"},
      {R"([{"id":"gpt-5.6-sol"}])", "connector_provider_response_invalid"},
      {R"("gpt-5.6-sol")", "connector_provider_response_invalid"},
      {R"({"id":"gpt-5.6-sol"} x)", "connector_provider_response_invalid"},
      {"not json", "connector_provider_response_invalid"},
  };
  for (const auto& c : cases) {
    server_->plan(answer(200, c.body));
    auto r = run_capability_check("openai_api", "gpt-5.6-sol", "reference", {});
    // On success the reported identifier is compared, otherwise the error code, so one expected
    // column serves both outcomes.
    const std::string got = r ? (*r)["provider_reported_model_identifier"].get<std::string>() : r.error().str();
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

// The body limit is inclusive. A reply of exactly kMaxResponseBodyBytes bytes, starting with a
// valid object, passes; one byte more is refused.
TEST_F(CapabilityCheckTls, BodyBound) {
  Json plan = answer(200, "");
  plan["fill"] = Json{{"size", kMaxResponseBodyBytes}, {"prefix", R"({"id":"gpt-5.6-sol"})"}};
  server_->plan(plan);
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})), "ok");
  plan["fill"]["size"] = kMaxResponseBodyBytes + 1;
  server_->plan(plan);
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})), "connector_response_too_large");
  // Only 20 bytes are sent here, but the declared Content-Length exceeds the limit, and that
  // header alone is enough to refuse the reply.
  plan["fill"]["size"] = 20;
  plan["content_length"] = kMaxResponseBodyBytes + 1;
  server_->plan(plan);
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})), "connector_response_too_large");
}

TEST_F(CapabilityCheckTls, AProviderThatNeverAnswersIsGivenUpOn) {
  // The whole request runs under a 15-second bound, so the permit cannot be held for ever.
  Json plan = answer(200, R"({"id":"gpt-5.6-sol"})");
  // The stall outlasts the request bound by 5 seconds. The reply is given up on as a transport
  // failure, and no receipt is written.
  plan["stall_before_head"] = kCapabilityRequestTimeoutSeconds + 5;
  server_->plan(plan);
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})), "connector_transport_failed");
  EXPECT_TRUE(receipts().empty());
}

TEST_F(CapabilityCheckTls, ReceiptOfAPassedCheck) {
  // A pinned clock makes started_at and completed_at equal and fixes the millisecond prefix of
  // receipt_id.
  clock::set_source_for_testing(
      [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600042)); });
  server_->plan(models_route("-2026-01-15"));
  auto r = run_capability_check("openai_api", "gpt-6-astra", "experimental", {});
  ASSERT_TRUE(r) << r.error().str();
  const Json& receipt = *r;
  // 17 members: the 15 proof fields plus receipt_id and receipt_payload_sha256.
  EXPECT_EQ(receipt.size(), 17u);
  EXPECT_EQ(receipt["app_version"], "0.1.37");
  EXPECT_EQ(receipt["connector_kind"], "openai_api");
  EXPECT_EQ(receipt["requested_model_identifier"], "gpt-6-astra");
  EXPECT_EQ(receipt["provider_reported_model_identifier"], "gpt-6-astra-2026-01-15");
  EXPECT_EQ(receipt["model_assurance"], "experimental");
  EXPECT_EQ(receipt["started_at"], "unix-ms:1767225600042");
  EXPECT_EQ(receipt["completed_at"], "unix-ms:1767225600042");
  // These members are filled only by a codex run; an "openai_api" check leaves them null.
  for (const char* none : {"codex_version", "sdk_version", "input_tokens", "output_tokens"}) {
    EXPECT_TRUE(receipt[none].is_null()) << none;
  }
  EXPECT_EQ(receipt["tool_action_count"], 0);
  EXPECT_EQ(receipt["outcome"], "passed");
  EXPECT_EQ(receipt["schema_version"], "norva-capability-receipt-v1");
  EXPECT_EQ(receipt["request_contract_sha256"], digest::sha256_hex("GET /v1/models/gpt-6-astra"));
  // The id is built as clock milliseconds, "-", the connector kind, "-", and then the first 16 hex
  // digits of the payload digest.
  EXPECT_EQ(receipt["receipt_id"],
            "1767225600042-openai_api-" + receipt["receipt_payload_sha256"].get<std::string>().substr(0, 16));

  const std::string name = receipt["receipt_id"].get<std::string>() + ".json";
  // Exactly one file exists, named after the id, so a single passed check writes no extra or
  // temporary files.
  ASSERT_EQ(receipts(), std::vector<std::string>{name});
  const std::string text = test::read_file(env_->folders().norva_data() / "capability-receipts" / name);
  EXPECT_EQ(text, json::write_pretty_receipt(receipt)) << "the reply is the file";
  // Passing the check must not copy the credential into the file.
  EXPECT_EQ(text.find(kKey), std::string::npos);
}

TEST_F(CapabilityCheckTls, ClockBefore1970SendsNothing) {
  // A time before the epoch cannot be written as "unix-ms:"; the check fails on it before any
  // request is made, as the empty request log proves.
  clock::set_source_for_testing([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(-5)); });
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})),
            "capability_receipt_time_invalid");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CapabilityCheckTls, ReceiptWriteFailureFailsTheCheck) {
  // A plain file at the receipt folder's path makes the write fail only after the provider has
  // answered, so the check reports the write failure rather than success.
  const auto blocked = env_->folders().norva_data() / "capability-receipts";
  std::filesystem::create_directories(blocked.parent_path());
  test::write_file(blocked, "a file where the folder should be");
  EXPECT_EQ(code(run_capability_check("openai_api", "gpt-5.6-sol", "reference", {})),
            "capability_receipt_write_failed");
  EXPECT_EQ(server_->requests().size(), 1u) << "the proof itself passed";
}

}  // namespace
}  // namespace norva::connectors
