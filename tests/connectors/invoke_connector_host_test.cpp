// invoke_connector end to end: the command host (real command table, real credential
// store) runs a structured task against the loopback HTTPS server. Needs the Secret
// Service, so it runs inside scripts/headless-session.sh.
#include <cstdlib>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "connectors/invocation_fixture.hpp"
#include "platform/json.hpp"
#include "support/private_keyring.hpp"
#include "support/test_support.hpp"
#include "support/tls_test_server.hpp"

namespace norva::connectors {
namespace {

using json::Json;

// Parses each line of the host's output as one JSON reply and keys it by its id written as JSON,
// so id 1 is found under "1". A later reply with the same id replaces an earlier one.
std::map<std::string, Json> replies_by_id(const std::string& out) {
  std::map<std::string, Json> replies;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line);
    replies[j["id"].dump()] = j;
  }
  return replies;
}

// Builds one newline-terminated command line for the host's input, holding the id, the command
// name and the arguments.
std::string line(const Json& id, const std::string& cmd, const Json& args) {
  Json l = Json::object();
  l["id"] = id;
  l["cmd"] = cmd;
  l["args"] = args;
  return l.dump() + "\n";
}

class InvokeConnectorHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs a Secret Service session: run inside scripts/headless-session.sh";
    }
  }
  // Runs the real host binary with the script on standard input. Its data and config folders sit
  // under the temporary folder, its session bus points at the private keyring, and the loopback
  // server's origin and CA file are passed as flags.
  test::ProcessResult run_host(const std::string& script) {
    test::ProcessOptions o;
    o.env = test::current_environment();
    o.env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
    o.env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    // The provider key is one keyring entry; other tests of this session set and delete it.
    o.env["DBUS_SESSION_BUS_ADDRESS"] = keyring().address();
    o.env["HTTPS_PROXY"] = "http://127.0.0.1:9";  // ignored by the connector
    o.stdin_text = script;
    o.timeout = std::chrono::milliseconds(60000);
    return test::run_process({(test::build_dir() / "norva-command-host").string(), "--test-provider-origin",
                              server_.origin(), "--test-provider-ca", server_.ca_path().string()},
                             o);
  }

  // Started on first use and then kept, so the run that stores the key and the cleanup run talk to
  // the same keyring.
  const test::PrivateKeyring& keyring() {
    if (!keyring_) keyring_.emplace(dir_.path() / "keyring");
    return *keyring_;
  }

  test::TempDir dir_;
  test::TlsTestServer server_;
  // Declared after dir_, so it is destroyed before the folder that holds its files.
  std::optional<test::PrivateKeyring> keyring_;
};

// One host run handles four commands: storing the key, a valid invocation, an invocation with an
// unknown field that argument parsing rejects, and a forbidden kind.
TEST_F(InvokeConnectorHost, StructuredTaskEndToEnd) {
  const std::string key = "sk-host-test-5b1c";
  Json plan = Json::object();
  plan["status"] = 200;
  plan["body"] =
      R"({"id":"c1","model":"gpt-5.6-sol-2026-01-15","choices":[{"index":0,"finish_reason":"stop",)"
      R"("message":{"role":"assistant","content":"{\"answer\":\"18%\",\"basis\":\"Art. 10\"}","refusal":null}}],)"
      R"("usage":{"prompt_tokens":321,"completion_tokens":45}})";
  server_.plan(plan);

  Json unknown_key = fixture::valid_invocation();
  unknown_key["extra"] = true;
  const std::string script =
      line(1, "credential_set", Json{{"name", "openai-api-key"}, {"value", key}}) +
      line(2, "invoke_connector", Json{{"kind", "openai_api"}, {"invocation", fixture::valid_invocation("v2")}}) +
      line(3, "invoke_connector", Json{{"kind", "openai_api"}, {"invocation", unknown_key}}) +
      line(4, "invoke_connector", Json{{"kind", "fake_local"}, {"invocation", fixture::valid_invocation("v2")}});
  auto result = run_host(script);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto replies = replies_by_id(result.out);
  ASSERT_EQ(replies.size(), 4u) << result.out;
  EXPECT_EQ(replies["1"], Json::parse(R"({"id":1,"ok":null})"));
  EXPECT_EQ(replies["2"].dump(),
            R"({"id":2,"ok":{"content":{"answer":"18%","basis":"Art. 10"},"input_tokens":321,"output_tokens":45,)"
            R"("served_provider_model_revision":"gpt-5.6-sol-2026-01-15","provider_reported_model_identifier":null,)"
            R"("cost_known":false,"estimated_customer_cost":null,"currency":null}})");
  ASSERT_TRUE(replies["3"]["err"].is_string());
  EXPECT_TRUE(replies["3"]["err"].get<std::string>().starts_with(
      "invalid args `invocation` for command `invoke_connector`: unknown field `extra`"))
      << replies["3"];
  EXPECT_EQ(replies["4"], Json::parse(R"({"id":4,"err":"connector_kind_forbidden"})"));

  // Only the valid invocation reached the server; the two rejected ones never made a request.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  bool authorized = false;
  for (const auto& [name, value] : requests[0].headers) authorized |= name == "Authorization" && value == "Bearer " + key;
  EXPECT_TRUE(authorized);
  // The key goes out in the request header but never appears in the host's output or error text.
  EXPECT_EQ(result.out.find(key), std::string::npos);
  EXPECT_EQ(result.err.find(key), std::string::npos);

  // A second run deletes the entry, since other tests of this session share it.
  auto cleanup = run_host(line(1, "credential_delete", Json{{"name", "openai-api-key"}}));
  EXPECT_EQ(cleanup.exit_code, 0);
}

}  // namespace
}  // namespace norva::connectors
