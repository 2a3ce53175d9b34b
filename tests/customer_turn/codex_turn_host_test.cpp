// A Codex turn through the command host: the real command table, keyring, journal and
// sidecar locator, with the fake sidecar beside a linked copy of the host.
#include <gtest/gtest.h>

#include <cstdlib>

#include "customer_journal/turn_fixture.hpp"
#include "customer_turn/host_process.hpp"
#include "support/fake_sidecar.hpp"

namespace norva::customer {
namespace {

using json::Json;
using namespace std::chrono_literals;

TEST(CodexTurnHost, PrepareInvokeAndCloseTheRuntime) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a Secret Service session: run inside scripts/headless-session.sh";
  }
  const Json content = Json::parse(
      R"({"output":[{"text":"18%","type":"message"}],"status":"completed","usage":{"input_tokens":7,"output_tokens":3}})");
  const Json result = {{"content", content},
                       {"input_tokens", 7},
                       {"output_tokens", 3},
                       {"served_provider_model_revision", nullptr},
                       {"provider_reported_model_identifier", nullptr},
                       {"cost_known", false},
                       {"estimated_customer_cost", nullptr},
                       {"currency", nullptr}};
  const nlohmann::ordered_json ready = {{"stdout", "{\"status\":\"ready\"}"}};
  test::FakeSidecar sidecar({{"customer-home-prepare", ready},
                             {"customer-home-clear", ready},
                             {"customer-runtime", {{"serve", {{"replies", {{"2", {{"result", result}}}}}}}}}});
  std::error_code ec;
  const auto host_program = sidecar.folder() / "norva-command-host";
  std::filesystem::create_hard_link(test::build_dir() / "norva-command-host", host_program, ec);
  if (ec) std::filesystem::copy_file(test::build_dir() / "norva-command-host", host_program);

  test::TempDir home;
  test::PrivateKeyring keyring(home.path() / "session");
  test::HostProcess host(host_program, home.path(), keyring);
  int id = 0;
  auto call = [&](const std::string& cmd, const Json& args) {
    host.send(++id, cmd, args);
    auto reply = host.reply(id, 60s);
    EXPECT_TRUE(reply) << cmd;
    if (!reply) return Json();
    reply->erase("id");
    return *reply;
  };
  const Json args = {{"kind", "codex_subscription"}, {"turn", fixture::valid_turn(5)}};

  EXPECT_EQ(call("prepare_customer_turn", args), Json({{"ok", nullptr}}));
  const Json invoked = call("invoke_customer_turn", args);
  ASSERT_TRUE(invoked.contains("ok")) << invoked;
  EXPECT_EQ(json::write_compact(invoked["ok"]), json::write_compact(result));
  EXPECT_EQ(call("recover_customer_turn", args), invoked);
  EXPECT_EQ(call("invoke_customer_turn", Json{{"kind", "codex_subscription"}, {"turn", fixture::valid_turn(6)}}),
            Json({{"err", "connector_codex_invocation_not_prepared"}}));
  EXPECT_EQ(call("close_customer_runtime", Json::object()), Json({{"ok", nullptr}}));
  host.close();

  const auto starts = sidecar.starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0]["argv"][1], "customer-home-prepare");
  EXPECT_EQ(starts[1]["argv"][1], "customer-runtime");
  EXPECT_EQ(starts[2]["argv"][1], "customer-home-clear");
  EXPECT_TRUE(test::process_gone(starts[1]["pid"].get<pid_t>()));
  EXPECT_EQ(sidecar.requests().size(), 2u) << "one prepare, one exchange";
}

}  // namespace
}  // namespace norva::customer
