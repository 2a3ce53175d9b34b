// The "openai_api" branch of invoke_connector against a real HTTPS server on 127.0.0.1
// whose CA is made when the test starts.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>

#include "connectors/chat_completions.hpp"
#include "connectors/connector_permit.hpp"
#include "connectors/invocation_fixture.hpp"
#include "platform/credential_backend.hpp"
#include "support/test_support.hpp"
#include "support/tls_test_server.hpp"

namespace norva::connectors {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Tests compare the sent header with "Bearer " plus this exact text, so the blank must survive
// unchanged.
constexpr const char* kKey = "sk-test-key-0123456789 ";  // the trailing blank is part of the key

// Builds a provider reply body. finish and model are bare texts quoted here, while message and
// usage are pasted in as raw JSON.
std::string chat_reply(
    const std::string& finish = "stop",
    const std::string& message = R"({"role":"assistant","content":"{\"answer\":\"18%\"}","refusal":null})",
    const std::string& usage = R"({"prompt_tokens":120,"completion_tokens":30})",
    const std::string& model = "gpt-5.6-sol-2026-01-15") {
  return R"({"id":"chatcmpl-1","object":"chat.completion","model":")" + model +
         R"(","choices":[{"index":0,"finish_reason":")" + finish + R"(","message":)" + message + R"(}],"usage":)" +
         usage + "}";
}

// A plan tells the loopback server how to answer the next request: status, header pairs and body.
// Tests add further fields to it, such as content_length, fill or a stall key.
Json ok_plan(const std::string& body) {
  Json p = Json::object();
  p["status"] = 200;
  p["headers"] = Json::parse(R"([["Content-Type","application/json"]])");
  p["body"] = body;
  return p;
}

class OpenaiConnectorTls : public test::TlsServerSuite {
 protected:
  // The order matters: the server must be up before the endpoint can point at it, and a fatal
  // failure in the base SetUp skips the rest. Each test starts with a stored key and the endpoint
  // trusting the server's CA. Alarms are recorded in alarms_ as model|protocol|event|cleanup.
  // Recorded requests are cleared, and the plan answers with a valid reply.
  void SetUp() override {
    test::TlsServerSuite::SetUp();
    if (HasFatalFailure()) return;
    store_ = std::make_shared<platform::MemoryCredentialBackend>();
    platform::set_credential_backend_for_testing(store_);
    set_key(kKey);
    ASSERT_TRUE(set_provider_endpoint_for_testing(server_->origin(), server_->ca_pem()));
    set_security_alarm_writer_for_testing(
        [this](std::string_view model, std::string_view protocol, std::string_view event, bool cleanup) -> Status {
          alarms_.push_back(std::string(model) + "|" + std::string(protocol) + "|" + std::string(event) + "|" +
                            (cleanup ? "true" : "false"));
          return {};
        });
    server_->clear_requests();
    server_->plan(ok_plan(chat_reply()));
  }
  // Undoes the global overrides; the null check matches the early return in SetUp. Each test must
  // end with both permits free.
  void TearDown() override {
    if (server_ == nullptr) return;
    set_security_alarm_writer_for_testing(nullptr);
    reset_provider_endpoint_for_testing();
    platform::set_credential_backend_for_testing(nullptr);
    EXPECT_EQ(connector_semaphore().available(), 2u) << "the permit is given back on every path";
  }

  // Uses the same service and account names the connector reads the key from.
  void set_key(const std::string& key) { store_->put_raw("norva-desktop", "norva.openai_api_key", key, true); }

  static Result<Json> invoke(const Json& invocation) { return invoke_connector("openai_api", invocation); }
  // Reduces a result to "ok" or its error code, so tables compare one string.
  static std::string code(const Result<Json>& r) { return r ? "ok" : r.error().str(); }

  std::shared_ptr<platform::MemoryCredentialBackend> store_;
  std::vector<std::string> alarms_;
};

// v3 with the effort raised to high; the dated model comes back as
// provider_reported_model_identifier.
TEST_F(OpenaiConnectorTls, SendsTheExactRequestAndRepliesTheProviderReply) {
  Json inv = fixture::valid_invocation("v3");
  inv["task"]["decoding_parameters"]["reasoning_effort"] = "high";
  auto r = invoke(inv);
  ASSERT_TRUE(r) << code(r);
  EXPECT_EQ(
      r->dump(),
      R"({"content":{"answer":"18%"},"input_tokens":120,"output_tokens":30,"served_provider_model_revision":null,)"
      R"("provider_reported_model_identifier":"gpt-5.6-sol-2026-01-15","cost_known":false,)"
      R"("estimated_customer_cost":null,"currency":null})");

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  // Only the three headers the connector sets itself are compared, and headers the HTTP client
  // adds are left alone. Expect and Proxy-Authorization must be absent.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : req.headers) {
    if (name == "Content-Type" || name == "Authorization" || name == "idempotency-key") ours.emplace_back(name, value);
    EXPECT_NE(name, "Expect");
    EXPECT_NE(name, "Proxy-Authorization");
  }
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Content-Type", "application/json"},
      {"Authorization", std::string("Bearer ") + kKey},
      {"idempotency-key", fixture::kIdempotencyKey},
  };
  EXPECT_EQ(ours, expected);
  // The body holds the effort as edited and no temperature, with keys sorted as in the builder
  // tests.
  EXPECT_EQ(
      req.body,
      R"({"messages":[{"content":"You answer Maltese VAT questions.","role":"system"},)"
      R"({"content":"{\"case\":{\"id\":\"c1\"},\"question\":\"rate?\"}","role":"user"}],)"
      R"("model":"gpt-5.6-sol","prompt_cache_options":{"mode":"explicit"},"reasoning_effort":"high",)"
      R"("response_format":{"json_schema":{"name":"vat_answer","schema":{"properties":{"answer":{"type":"string"}},)"
      R"("required":["answer"],"type":"object"},"strict":true},"type":"json_schema"},)"
      R"("safety_identifier":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","store":false})");
}

// Any 2xx with a valid reply passes, while an empty 204 is invalid. Every 3xx is refused even with
// a valid body. 429 has its own code, and the other failures carry their status in the code.
TEST_F(OpenaiConnectorTls, StatusTable) {
  struct Case {
    int status;
    std::string body;
    const char* expected;
  };
  const Case cases[] = {
      {200, chat_reply(), "ok"},
      {201, chat_reply(), "ok"},
      {204, "", "connector_provider_response_invalid"},
      {301, "", "connector_redirect_refused"},
      {302, chat_reply(), "connector_redirect_refused"},
      {307, "", "connector_redirect_refused"},
      {399, "", "connector_redirect_refused"},
      {401, "{}", "connector_provider_http_401"},
      {408, "{}", "connector_provider_http_408"},
      {429, "{}", "connector_rate_limited"},
      {500, chat_reply(), "connector_provider_http_500"},
      {503, "", "connector_provider_http_503"},
  };
  for (const auto& c : cases) {
    server_->clear_requests();
    Json plan = ok_plan(c.body);
    plan["status"] = c.status;
    // Redirects get a Location pointing elsewhere, which must not be followed.
    if (c.status >= 300 && c.status < 400) {
      plan["headers"] = Json::parse(R"([["Location","https://127.0.0.1:1/elsewhere"]])");
    }
    // The 204 goes out without a Content-Length header.
    if (c.status == 204) plan["content_length"] = nullptr;
    server_->plan(plan);
    auto r = invoke(fixture::valid_invocation());
    EXPECT_EQ(code(r), c.expected) << c.status;
    // Each status costs exactly one request, redirects and server errors alike: nothing is
    // followed or retried.
    EXPECT_EQ(server_->requests().size(), 1u) << c.status << ": a redirect is never followed";
  }
}

// The bound is 2,097,152 bytes: that many pass, and one more fails whether Content-Length
// announces it or the bytes are counted as they arrive. A body read only up to a smaller declared
// length is cut and fails as invalid JSON. One that ends before its declared length fails as a
// transport error.
TEST_F(OpenaiConnectorTls, BodySizeBound) {
  const std::string reply = chat_reply();
  struct Case {
    const char* name;
    Json plan;
    const char* expected;
  };
  // Builds a plan whose body has the given size and starts with the valid reply. content_length is
  // "auto", a number, or null for none.
  auto fill = [&](std::size_t size, Json content_length) {
    Json p = ok_plan("");
    p.erase("body");
    p["fill"] = {{"size", size}, {"prefix", reply}};
    p["content_length"] = std::move(content_length);
    return p;
  };
  Json declared_over = ok_plan(reply);
  declared_over["content_length"] = 2'097'153;
  Json declared_short = ok_plan(reply);  // says fewer bytes than it sends: the reply is cut
  declared_short["content_length"] = 40;
  Json declared_long = ok_plan(reply);  // says more bytes than it sends before closing
  // Declares 100 bytes more than are sent, so the server closes while the client still waits.
  declared_long["content_length"] = static_cast<int>(reply.size()) + 100;
  const Case cases[] = {
      {"exactly 2097152 bytes", fill(2'097'152, "auto"), "ok"},
      {"2097153 bytes", fill(2'097'153, "auto"), "connector_response_too_large"},
      {"2097153 bytes without Content-Length", fill(2'097'153, nullptr), "connector_response_too_large"},
      {"3 MiB declared as small", fill(3 * 1024 * 1024, 100), "connector_provider_response_invalid"},
      {"Content-Length 2097153 before any byte", declared_over, "connector_response_too_large"},
      {"Content-Length shorter than the body", declared_short, "connector_provider_response_invalid"},
      {"Content-Length longer than the body", declared_long, "connector_transport_failed"},
  };
  for (const auto& c : cases) {
    server_->plan(c.plan);
    EXPECT_EQ(code(invoke(fixture::valid_invocation())), c.expected) << c.name;
  }
}

TEST_F(OpenaiConnectorTls, AStalledServerRunsIntoTheTimeOut) {
  struct Case {
    const char* name;
    const char* stall_key;
  };
  const Case cases[] = {{"before the head", "stall_before_head"},
                        {"after the head", "stall_after_head"},
                        {"inside the body", "stall_after_bytes"}};
  for (const auto& c : cases) {
    Json plan = ok_plan(chat_reply());
    // The server stalls at the chosen point long enough to outlast the 1-second timeout.
    plan[c.stall_key] = 4;
    server_->plan(plan);
    Json inv = fixture::valid_invocation();
    // Both copies of the timeout are lowered together.
    inv["timeoutSeconds"] = 1;
    inv["task"]["timeout_seconds"] = 1;
    const auto start = std::chrono::steady_clock::now();
    auto r = invoke(inv);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code(r), "connector_transport_failed") << c.name;
    // The call fails near one second whichever phase stalls, so the timeout covers the whole
    // exchange and not only one read.
    EXPECT_GE(took, 900ms) << c.name;
    EXPECT_LT(took, 3500ms) << c.name;
  }
}

TEST_F(OpenaiConnectorTls, UntrustedCertificateFailsBeforeAnyRequest) {
  // An empty CA leaves the loopback certificate untrusted. The handshake fails, so the server
  // records no request.
  ASSERT_TRUE(set_provider_endpoint_for_testing(server_->origin(), ""));
  EXPECT_EQ(code(invoke(fixture::valid_invocation())), "connector_transport_failed");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(OpenaiConnectorTls, ProxyVariablesAreIgnored) {
  const std::string dead = "http://127.0.0.1:9";
  // Every proxy variable points at a closed port and the bypass lists are unset. The call still
  // succeeds and the server sees the request, so no proxy was used. The variables get their old
  // values back when the scopes end.
  test::ScopedEnv a("HTTPS_PROXY", dead), b("https_proxy", dead), c("ALL_PROXY", dead), d("all_proxy", dead),
      e("NO_PROXY", std::nullopt), f("no_proxy", std::nullopt);
  EXPECT_EQ(code(invoke(fixture::valid_invocation())), "ok");
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Dated revisions must be real dates: 2024-02-29 passes because 2024 is a leap year, and
// 2100-02-29 fails because 2100 is not. A different model name fails with the same code.
TEST_F(OpenaiConnectorTls, RepliesThroughTheServer) {
  struct Case {
    const char* name;
    std::string body;
    const char* expected;
  };
  const Case cases[] = {
      {"finish stop", chat_reply("stop"), "ok"},
      {"finish length", chat_reply("length"), "connector_output_incomplete"},
      {"finish content_filter", chat_reply("content_filter"), "connector_response_refused"},
      {"finish unknown", chat_reply("paused"), "connector_provider_response_invalid"},
      {"1000000 input tokens",
       chat_reply("stop", R"({"content":"{}"})", R"({"prompt_tokens":1000000,"completion_tokens":0})"), "ok"},
      {"1000001 input tokens",
       chat_reply("stop", R"({"content":"{}"})", R"({"prompt_tokens":1000001,"completion_tokens":0})"),
       "connector_invalid_input_tokens"},
      {"100001 output tokens",
       chat_reply("stop", R"({"content":"{}"})", R"({"prompt_tokens":1,"completion_tokens":100001})"),
       "connector_output_token_limit_exceeded"},
      {"dated revision 2024-02-29",
       chat_reply("stop", R"({"content":"{}"})", R"({"prompt_tokens":1,"completion_tokens":1})",
                  "gpt-5.6-sol-2024-02-29"),
       "ok"},
      {"dated revision 2100-02-29",
       chat_reply("stop", R"({"content":"{}"})", R"({"prompt_tokens":1,"completion_tokens":1})",
                  "gpt-5.6-sol-2100-02-29"),
       "connector_wrong_model_revision"},
      {"other model",
       chat_reply("stop", R"({"content":"{}"})", R"({"prompt_tokens":1,"completion_tokens":1})", "gpt-5.6-luna"),
       "connector_wrong_model_revision"},
  };
  for (const auto& c : cases) {
    server_->plan(ok_plan(c.body));
    EXPECT_EQ(code(invoke(fixture::valid_invocation())), c.expected) << c.name;
  }
  // None of these failures is a tool action, so no alarm is written.
  EXPECT_TRUE(alarms_.empty());
}

TEST_F(OpenaiConnectorTls, AToolCallWritesAnAlarmAndRepliesTheCode) {
  const std::string tool_call =
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"t","type":"function","function":{"name":"rm","arguments":"{}"}}]})";
  // Three shapes of tool action: finish tool_calls, stop with an empty tool_calls list, and finish
  // function_call.
  const std::pair<std::string, std::string> bodies[] = {
      {"finish tool_calls", chat_reply("tool_calls", tool_call)},
      {"stop with tool_calls []", chat_reply("stop", R"({"content":"{}","tool_calls":[]})")},
      {"finish function_call", chat_reply("function_call", R"({"content":null,"function_call":{"name":"x"}})")},
  };
  for (const auto& [name, body] : bodies) {
    alarms_.clear();
    server_->plan(ok_plan(body));
    EXPECT_EQ(code(invoke(fixture::valid_invocation("v3"))), "connector_tool_action_rejected") << name;
    // Each writes exactly one alarm with the required model name rather than the reported dated
    // one, the protocol, the event and cleanup false.
    EXPECT_EQ(alarms_, std::vector<std::string>{"gpt-5.6-sol|v3|provider_tool_action|false"}) << name;
  }
  // A failing alarm writer changes nothing in the reply.
  set_security_alarm_writer_for_testing([](std::string_view, std::string_view, std::string_view, bool) -> Status {
    return fail("security_alarm_receipt_write_failed");
  });
  EXPECT_EQ(code(invoke(fixture::valid_invocation("v3"))), "connector_tool_action_rejected");
}

// With the real writer and XDG_DATA_HOME pointed at a temporary folder, one receipt file appears
// under NORVA/security-alarms. It names the event and holds no part of the key.
TEST_F(OpenaiConnectorTls, TheRealAlarmWriterLeavesAReceiptWithoutTheKey) {
  test::TempDir data;
  test::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
  set_security_alarm_writer_for_testing(nullptr);
  server_->plan(ok_plan(chat_reply("tool_calls", R"({"content":null,"tool_calls":[]})")));
  EXPECT_EQ(code(invoke(fixture::valid_invocation())), "connector_tool_action_rejected");
  const auto folder = data.path() / "NORVA" / "security-alarms";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    const std::string text = test::read_file(entry.path());
    EXPECT_NE(text.find("provider_tool_action"), std::string::npos);
    EXPECT_EQ(text.find("sk-test-key"), std::string::npos);
  }
  EXPECT_EQ(files, 1u);
}

// Empty, absent or all-blank keys, Unicode spaces included, are missing. A line feed or DEL in the
// key makes it invalid, while a tab inside or blanks around it are sent as stored. The table also
// fixes the order of checks: the invocation contract comes before the key, and the key before the
// idempotency key. An idempotency key with CR LF is refused.
TEST_F(OpenaiConnectorTls, KeyAndHeaderRules) {
  struct Case {
    const char* name;
    std::optional<std::string> key;  // none: no entry stored
    std::function<void(Json&)> edit;
    const char* expected;
  };
  const Case cases[] = {
      {"key of three blanks", "   ", [](Json&) {}, "connector_credential_missing"},
      {"key of a tab and a line feed", "\t\n", [](Json&) {}, "connector_credential_missing"},
      {"key of ideographic spaces", "\xe3\x80\x80\xe3\x80\x80", [](Json&) {}, "connector_credential_missing"},
      {"empty key", "", [](Json&) {}, "connector_credential_missing"},
      {"no key", std::nullopt, [](Json&) {}, "connector_credential_missing"},
      {"no key and no provider idempotency key", std::nullopt, [](Json& o) { o.erase("providerIdempotencyKey"); },
       "connector_credential_missing"},
      {"key with a trailing line feed", "sk-test\n", [](Json&) {}, "connector_credential_invalid"},
      {"key with a DEL", "sk-\x7ftest", [](Json&) {}, "connector_credential_invalid"},
      {"key with a tab inside", "sk-\ttest", [](Json&) {}, "ok"},
      {"key between blanks", "  sk-test  ", [](Json&) {}, "ok"},
      {"no provider idempotency key", kKey, [](Json& o) { o.erase("providerIdempotencyKey"); },
       "connector_idempotency_missing"},
      {"provider idempotency key with CR LF", kKey,
       [](Json& o) {
         // Both copies get the same text, so only its line-breaking characters differ from the
         // fixture.
         o["task"]["idempotency_key"] = "turn-0001\r\nX-Injected: 1";
         o["providerIdempotencyKey"] = "turn-0001\r\nX-Injected: 1";
       },
       "connector_idempotency_invalid"},
      {"v2 reasoning effort extreme", kKey,
       [](Json& o) { o["task"]["decoding_parameters"]["reasoning_effort"] = "extreme"; },
       "connector_reasoning_effort_unsupported"},
      {"invalid invocation before the key", std::nullopt, [](Json& o) { o["protocolVersion"] = "v1"; },
       "connector_task_contract_invalid"},
  };
  for (const auto& c : cases) {
    server_->clear_requests();
    // A fresh store per case replaces the one from SetUp, so a case without a key really has no
    // entry.
    store_ = std::make_shared<platform::MemoryCredentialBackend>();
    platform::set_credential_backend_for_testing(store_);
    if (c.key) set_key(*c.key);
    Json inv = fixture::valid_invocation();
    c.edit(inv);
    EXPECT_EQ(code(invoke(inv)), c.expected) << c.name;
    // Only passing cases may send a request; every refusal happens before the network.
    const bool sent = std::string(c.expected) == "ok";
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), sent ? 1u : 0u) << c.name;
    if (sent) {
      std::optional<std::string> authorization;
      for (const auto& [name, value] : requests[0].headers) {
        if (name == "Authorization") authorization = value;
      }
      EXPECT_EQ(authorization, "Bearer " + *c.key) << c.name << ": sent exactly as stored";
    }
  }
}

TEST_F(OpenaiConnectorTls, CredentialStoreFailurePassesThrough) {
  // A failing read keeps the store's own code, and no request is sent.
  store_->fail(platform::MemoryCredentialBackend::Op::read_text, "norva.openai_api_key");
  EXPECT_EQ(code(invoke(fixture::valid_invocation())), "credential_store_unavailable");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(OpenaiConnectorTls, KindIsCheckedAndThePermitIsHeldForTheWholeCall) {
  // Kind names must match exactly, as in the parser test.
  EXPECT_EQ(code(invoke_connector("OPENAI_API", fixture::valid_invocation())), "connector_kind_forbidden");
  EXPECT_EQ(code(invoke_connector("fake_local", fixture::valid_invocation())), "connector_kind_forbidden");

  Json plan = ok_plan(chat_reply());
  // A stall before the reply head keeps the call waiting on the network for a while.
  plan["stall_before_head"] = 1;
  server_->plan(plan);
  std::thread call([] { EXPECT_EQ(code(invoke(fixture::valid_invocation())), "ok"); });
  // Waits until the server holds the request, so the call is surely inside the exchange when the
  // turn is tried.
  for (int i = 0; i < 500 && server_->requests().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(try_acquire_turn_permit()) << "a customer turn is busy while the connector runs";
  call.join();
  // This turn permit is a temporary released at once, so TearDown still finds both permits free.
  EXPECT_TRUE(try_acquire_turn_permit());
}

}  // namespace
}  // namespace norva::connectors
