// The sign-in commands and the sidecar's "run" through the command host (the real
// command table).
#include <algorithm>

#include <gtest/gtest.h>

#include "codex_control/codex_fixture.hpp"
#include "connectors/invocation_fixture.hpp"
#include "platform/json.hpp"

namespace norva::codex {
namespace {

using json::Json;

class CodexCommandsHost : public fixture::HostBesideFakeSidecar {
 protected:
  // Feeds the whole script to a fresh host on stdin, requires a zero exit, and returns every
  // output line parsed as JSON.
  std::vector<Json> run_script(const std::string& script) {
    auto result = run_host(script);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return replies(result.out);
  }
};

// "__CHANNEL__:7" asks the host to forward progress. Lines with id 1 must be started, then the
// address (the note line is skipped), then the final ok "connected". The id 2 status reply is only
// looked for somewhere in the output, because its place among the login lines is not fixed.
TEST_F(CodexCommandsHost, LoginProgressLinesComeInOrderBeforeTheReply) {
  const std::string url = "https://auth.openai.com/oauth/authorize?client_id=app";
  sidecar_.set_scenario({{"login",
                          {{"lines",
                            {{{"text", "{\"note\":1}\n"}},
                             {{"text", "{\"authorization_url\":\"" + url + "\"}\n"}, {"delay_ms", 50}}}}}},
                         {"status", {{"exit", 0}}},
                         {"logout", {{"exit", 0}}}});
  const auto lines = run_script(
      "{\"id\":1,\"cmd\":\"codex_login\",\"args\":{\"onProgress\":\"__CHANNEL__:7\"}}\n"
      "{\"id\":2,\"cmd\":\"codex_auth_status\",\"args\":{}}\n");
  std::vector<Json> login;
  for (const auto& l : lines)
    if (l["id"] == 1) login.push_back(l);
  ASSERT_EQ(login.size(), 3u) << Json(lines).dump();
  EXPECT_EQ(login[0], Json::parse(R"({"id":1,"progress":{"started":true}})"));
  EXPECT_EQ(login[1], (Json{{"id", 1}, {"progress", {{"authorization_url", url}}}}));
  EXPECT_EQ(login[2], Json::parse(R"({"id":1,"ok":"connected"})"));
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), Json::parse(R"({"id":2,"ok":"connected"})")) != lines.end());
}

// The logout's error code comes back as the reply's err. invoke_connector starts the sidecar's
// run, which reads its stdin, and its content comes back under ok. Each of the two requests gets
// exactly one reply.
TEST_F(CodexCommandsHost, LogoutAndRun) {
  sidecar_.set_scenario(
      {{"logout", {{"stdout", R"({"error_code":"connector_logout_refused"})"}, {"exit", 1}}},
       {"run",
        {{"read_stdin", true},
         {"stdout", R"({"content":{"answer":"18%"},"input_tokens":3,"output_tokens":2,"cost_known":false})"}}}});
  Json invoke = Json::object();
  invoke["id"] = 2;
  invoke["cmd"] = "invoke_connector";
  invoke["args"] = {{"kind", "codex_subscription"}, {"invocation", connectors::fixture::valid_invocation()}};
  const auto lines = run_script("{\"id\":1,\"cmd\":\"codex_logout\",\"args\":{}}\n" + invoke.dump() + "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), Json::parse(R"({"id":1,"err":"connector_logout_refused"})")) !=
              lines.end());
  for (const auto& l : lines) {
    if (l["id"] != 2) continue;
    ASSERT_TRUE(l.contains("ok")) << l;
    EXPECT_EQ(l["ok"]["content"], Json::parse(R"({"answer":"18%"})"));
  }
}

}  // namespace
}  // namespace norva::codex
