// The nine customer-turn and delivery commands through the command host: the real
// command table, keyring and journal folder, against the loopback HTTPS server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "customer_journal/turn_fixture.hpp"
#include "customer_journal/typed_canonical.hpp"
#include "customer_turn/host_process.hpp"
#include "platform/credential_backend.hpp"

namespace norva::customer {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Keys are deliberately out of order; the expected invoke reply below shows the content with its
// keys sorted, in the output items too.
const std::string kBody =
    R"({"model":"gpt-5.6-sol-2026-01-15","output":[{"type":"message","text":"18%"}],"status":"completed",)"
    R"("usage":{"input_tokens":12,"output_tokens":4},"id":"resp_9"})";

// Skips when no session bus is set, since credential_set needs a Secret Service keyring.
TEST(TurnHost, NineCommandsEndToEnd) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a Secret Service session: run inside scripts/headless-session.sh";
  }
  test::TlsTestServer server;
  server.plan(Json{{"status", 200}, {"body", kBody}});
  test::TempDir home;
  test::PrivateKeyring keyring(home.path() / "session");
  test::HostProcess host(server, home.path(), keyring);
  int id = 0;
  // Each call gets the next id and waits up to 60 s; the id is erased so replies compare against
  // plain {"ok": ...} or {"err": ...} objects.
  auto call = [&](const std::string& cmd, const Json& args) {
    host.send(++id, cmd, args);
    auto reply = host.reply(id, 60s);
    EXPECT_TRUE(reply) << cmd;
    reply->erase("id");
    return reply ? *reply : Json();
  };
  const Json turn = fixture::valid_turn(42);
  const Json args = {{"kind", "openai_api"}, {"turn", turn}};
  const Json ok_null = {{"ok", nullptr}};

  // Validation needs no credential, while prepare just below is refused until credential_set has
  // run.
  EXPECT_EQ(call("validate_customer_turn", args), ok_null);
  EXPECT_EQ(call("validate_customer_turn", Json{{"kind", "fake_local"}, {"turn", turn}}),
            Json({{"err", "connector_interactive_runtime_unavailable"}}));
  EXPECT_EQ(call("prepare_customer_turn", args), Json({{"err", "connector_credential_missing"}}));
  EXPECT_EQ(call("credential_set", Json{{"name", "openai-api-key"}, {"value", "sk-host-key"}}), ok_null);
  EXPECT_EQ(call("assert_customer_turn_absent", args), ok_null);
  EXPECT_EQ(call("prepare_customer_turn", args), ok_null);
  // Before any invoke, recover finds nothing recorded and answers null.
  EXPECT_EQ(call("recover_customer_turn", args), ok_null);

  const Json invoked = call("invoke_customer_turn", args);
  ASSERT_TRUE(invoked.contains("ok")) << invoked;
  // Cost fields are null or false and the served revision is null; only the model identifier the
  // provider reported is filled in, taken from the body.
  EXPECT_EQ(json::write_compact(invoked["ok"]),
            R"({"content":{"id":"resp_9","model":"gpt-5.6-sol-2026-01-15","output":[{"text":"18%","type":"message"}],)"
            R"("status":"completed","usage":{"input_tokens":12,"output_tokens":4}},"input_tokens":12,)"
            R"("output_tokens":4,"served_provider_model_revision":null,)"
            R"("provider_reported_model_identifier":"gpt-5.6-sol-2026-01-15","cost_known":false,)"
            R"("estimated_customer_cost":null,"currency":null})");
  EXPECT_EQ(call("recover_customer_turn", args), invoked);
  EXPECT_EQ(call("assert_customer_turn_absent", args), Json({{"err", "connector_provider_response_recorded"}}));
  // Still null after the reply was recorded: retirement exists only once retire_customer_turn has
  // succeeded.
  EXPECT_EQ(call("customer_turn_retirement", args), ok_null);

  // The checksum is taken over the parsed body, the same value the invoked reply holds as content.
  const std::string checksum = *response_checksum(Json::parse(kBody));
  Json retire_args = args;
  // 64 zeros has the right length but the wrong value, so it is a mismatch; the number 7 below
  // fails argument parsing instead, with an error starting "invalid args".
  retire_args["expectedResponseChecksum"] = std::string(64, '0');
  EXPECT_EQ(call("retire_customer_turn", retire_args), Json({{"err", "connector_delivery_checksum_mismatch"}}));
  retire_args["expectedResponseChecksum"] = 7;
  EXPECT_TRUE(call("retire_customer_turn", retire_args)["err"].get<std::string>().starts_with("invalid args"));
  retire_args["expectedResponseChecksum"] = checksum;
  const Json retirement = {{"ok", {{"response_checksum_sha256", checksum}}}};
  EXPECT_EQ(call("retire_customer_turn", retire_args), retirement);
  EXPECT_EQ(call("customer_turn_retirement", args), retirement);
  // Without an expected checksum, retiring an already retired turn returns the existing record
  // unchanged.
  EXPECT_EQ(call("retire_customer_turn", args), retirement);
  EXPECT_EQ(call("invoke_customer_turn", args), Json({{"err", "connector_turn_retired"}}));
  // Seventeen calls so far, yet only the first invoke reached the provider.
  EXPECT_EQ(server.requests().size(), 1u);

  // With 17 calls made, id is 17, so the session id ends in ten zeros followed by 27.
  const Json identity = {{"connectorKind", "openai_api"},
                         {"userId", "22222222-2222-4222-8222-222222222222"},
                         {"deviceId", "33333333-3333-4333-8333-333333333333"},
                         {"executionSessionId", "44444444-4444-4444-8444-0000000000" + std::to_string(10 + id)},
                         {"signingKeyId", "88888888-8888-4888-8888-888888888888"}};
  // Opening before anything was sealed for this identity finds no delivery key; the seal below is
  // what makes one.
  EXPECT_EQ(call("open_customer_delivery", Json{{"identity", identity}, {"ciphertext", "AAAA"}}),
            Json({{"err", "connector_delivery_key_missing"}}));
  const Json record = {{"turn", "t-42"}, {"stage", "claimed"}};
  const Json sealed = call("seal_customer_delivery", Json{{"identity", identity}, {"value", record}});
  ASSERT_TRUE(sealed["ok"].is_string()) << sealed;
  EXPECT_TRUE(sealed["ok"].get<std::string>().starts_with("Q0Qx"));  // "CD1"
  // The opened record comes back with its keys sorted, equal to the sealed value.
  EXPECT_EQ(call("open_customer_delivery", Json{{"identity", identity}, {"ciphertext", sealed["ok"]}}),
            Json({{"ok", {{"stage", "claimed"}, {"turn", "t-42"}}}}));
  EXPECT_EQ(call("credential_delete", Json{{"name", "openai-api-key"}}), ok_null);
  host.close();
}

// Two turns invoked at once run at once (two connector permits): both reach the provider
// while it still holds the first answer. The host has one idle worker from the command
// before, the state in which a second task once waited for the first to end.
TEST(TurnHost, TwoTurnsInvokedAtOnceBothReachTheProvider) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a Secret Service session: run inside scripts/headless-session.sh";
  }
  test::TlsTestServer server;
  // The hold keeps the server from answering until release("answer"), so both turns must be in
  // flight at the same moment.
  server.plan(Json{{"status", 200}, {"body", kBody}, {"hold", "answer"}});
  test::TempDir home;
  test::PrivateKeyring keyring(home.path() / "session");
  test::HostProcess host(server, home.path(), keyring);
  const Json first = {{"kind", "openai_api"}, {"turn", fixture::valid_turn(1)}};
  const Json second = {{"kind", "openai_api"}, {"turn", fixture::valid_turn(2)}};
  host.send(1, "credential_set", Json{{"name", "openai-api-key"}, {"value", "sk-host-key"}});
  ASSERT_EQ(host.reply(1, 60s), Json({{"id", 1}, {"ok", nullptr}}));
  host.send(2, "prepare_customer_turn", first);
  ASSERT_EQ(host.reply(2, 60s), Json({{"id", 2}, {"ok", nullptr}}));

  // Both invokes are sent without waiting for a reply between them.
  host.send(3, "invoke_customer_turn", first);
  host.send(4, "invoke_customer_turn", second);
  // Times out if the second invoke only starts after the first one ends, because the first cannot
  // end before the release below.
  EXPECT_TRUE(server.wait_for_requests(2, 60s)) << "the second turn waited for the first";
  server.release("answer");
  for (int id : {3, 4}) {
    const auto reply = host.reply(id, 60s);
    ASSERT_TRUE(reply.has_value()) << id;
    EXPECT_TRUE(reply->contains("ok")) << *reply;
  }
  // One request per turn: neither invoke was repeated.
  EXPECT_EQ(server.requests().size(), 2u);
  host.close();
}

}  // namespace
}  // namespace norva::customer
