// Crash safety for real: the command host invokes turns against a loopback HTTPS server
// that counts requests and may hold its reply; the host is killed with SIGKILL at
// chosen points, started again, and the turn recovered. The outcome must be the recorded
// reply or "connector_provider_outcome_uncertain" (or, killed before the start was on
// disk, a fresh turn the server never saw), and no turn may reach the server twice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "customer_journal/turn_fixture.hpp"
#include "customer_turn/host_process.hpp"
#include "support/test_support.hpp"
#include "support/tls_test_server.hpp"

namespace norva::customer {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Stored once through credential_set before the trials; the keyring entry outlives each killed
// host because every restart reuses the same home folder and keyring.
constexpr const char* kKey = "sk-crash-test-key";

// Every plan, before and after a restart, serves this same body, so a turn first sent after the
// restart gets the same reply as one that reached the server before the kill.
std::string reply_body() {
  return R"({"id":"resp_1","model":"gpt-5.6-sol","status":"completed","output":[{"type":"message"}],)"
         R"("usage":{"input_tokens":7,"output_tokens":3}})";
}

// Counts the idempotency-key headers equal to the key across every request the server has logged
// in the whole test; each trial builds its turn from a distinct number (5000 + trial), so counts
// never mix between trials.
std::size_t requests_with_key(const test::TlsTestServer& server, const std::string& key) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) {
    for (const auto& [name, value] : r.headers) n += name == "idempotency-key" && value == key ? 1 : 0;
  }
  return n;
}

// Polls every 5 ms; returns false once the timeout passes without a matching request, which the
// callers turn into a failed assertion.
bool wait_for_request(const test::TlsTestServer& server, const std::string& key, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (requests_with_key(server, key) > 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// trial % 4 cycles through these, so the 32 trials hit each kill point 8 times.
enum class KillPoint { before_request, while_held, after_reply_written, after_reply_seen };

TEST(TurnCrash, KilledHostNeverSendsATurnTwice) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a Secret Service session: run inside scripts/headless-session.sh";
  }
  test::TlsTestServer server;
  test::TempDir home;
  test::PrivateKeyring keyring(home.path() / "session");
  // A fixed seed keeps the random kill delays the same on every run.
  std::mt19937 random(20261213);
  const KillPoint points[] = {KillPoint::before_request, KillPoint::while_held, KillPoint::after_reply_written,
                              KillPoint::after_reply_seen};
  constexpr int kTrials = 32;
  std::map<std::string, int> outcomes;

  auto host = std::make_unique<test::HostProcess>(server, home.path(), keyring);
  host->send(1, "credential_set", Json{{"name", "openai-api-key"}, {"value", kKey}});
  ASSERT_EQ((*host->reply(1, 30s))["ok"], nullptr);

  for (int trial = 0; trial < kTrials; ++trial) {
    const KillPoint point = points[trial % 4];
    const Json turn = fixture::valid_turn(5000 + trial);
    const std::string key = turn["idempotency_key"].get<std::string>();
    const Json args = {{"kind", "openai_api"}, {"turn", turn}};
    Json plan = {{"status", 200}, {"body", reply_body()}};
    // Holding the reply head keeps the call outstanding, so the kill lands while the provider call
    // is under way rather than after it ended.
    if (point == KillPoint::before_request || point == KillPoint::while_held) plan["stall_before_head"] = 20;
    server.plan(plan);

    host->send(100, "invoke_customer_turn", args);
    std::optional<Json> seen;
    switch (point) {
      case KillPoint::before_request:
        // Sleeps 0 to 39 ms, so the kill may fall before or after the journal start reaches the
        // disk; both outcomes are accepted below.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        break;
      case KillPoint::while_held:
        ASSERT_TRUE(wait_for_request(server, key, 30s)) << trial;
        break;
      case KillPoint::after_reply_written:
        ASSERT_TRUE(wait_for_request(server, key, 30s)) << trial;
        // Sleeps 0 to 59 ms after the request arrived, so the reply may or may not have been
        // written to the host yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
        break;
      case KillPoint::after_reply_seen:
        // The reply the host handed out before it died; a recovered reply must equal it.
        seen = host->reply(100, 30s);
        ASSERT_TRUE(seen && seen->contains("ok")) << trial;
        break;
    }
    host->kill();

    // Started again: recover, then invoke once more.
    server.plan(Json{{"status", 200}, {"body", reply_body()}});
    // The new host reads the journal the killed host left in the same home folder.
    host = std::make_unique<test::HostProcess>(server, home.path(), keyring);
    host->send(200, "recover_customer_turn", args);
    auto recovered = host->reply(200, 30s);
    ASSERT_TRUE(recovered) << trial;
    host->send(201, "invoke_customer_turn", args);
    auto again = host->reply(201, 60s);
    ASSERT_TRUE(again) << trial;

    // A non-null "ok" is a recorded reply; "ok": null means the turn is fresh and falls to the
    // last branch.
    if (recovered->contains("ok") && !(*recovered)["ok"].is_null()) {
      outcomes["recorded reply"]++;
      EXPECT_EQ((*again)["ok"], (*recovered)["ok"]) << trial;
      if (seen) {
        EXPECT_EQ((*recovered)["ok"], (*seen)["ok"]) << "a reply once handed out is never lost";
      }
    } else if (recovered->contains("err")) {
      outcomes["uncertain"]++;
      EXPECT_EQ((*recovered)["err"], "connector_provider_outcome_uncertain") << trial;
      EXPECT_EQ((*again)["err"], "connector_provider_outcome_uncertain") << trial;
      // Once a reply was handed out it was on record, so an uncertain outcome is not allowed for
      // this kill point.
      EXPECT_NE(point, KillPoint::after_reply_seen) << trial;
    } else {
      // Killed before the start reached the disk: the turn is fresh and was never sent.
      outcomes["fresh, sent once after restart"]++;
      // A fresh turn is only possible when the kill came before the request; the invoke after the
      // restart is then its first and only send.
      EXPECT_EQ(point, KillPoint::before_request) << trial;
      EXPECT_TRUE(again->contains("ok")) << *again;
    }
    // Even a fresh turn sent after the restart may reach the server only once.
    EXPECT_LE(requests_with_key(server, key), 1u) << "turn " << trial << " reached the provider twice";
  }
  // Waits for the delete reply before closing, so the keyring entry is gone when the test ends.
  host->send(2, "credential_delete", Json{{"name", "openai-api-key"}});
  host->reply(2, 30s);
  host->close();

  // Tallies every request the server logged; keys of turns never sent do not appear, so a count of
  // 1 for each present key means no turn was sent twice.
  std::size_t total = 0;
  std::map<std::string, std::size_t> per_key;
  for (const auto& r : server.requests()) {
    for (const auto& [name, value] : r.headers) {
      if (name == "idempotency-key") per_key[value]++;
    }
    ++total;
  }
  for (const auto& [key, count] : per_key) EXPECT_EQ(count, 1u) << key;
  std::printf(
      "crash trials: %d (kill points: before the request, while the server held the reply, after the reply "
      "was written, after the reply was handed out); outcomes:",
      kTrials);
  for (const auto& [name, count] : outcomes) std::printf(" %s %d;", name.c_str(), count);
  std::printf(" provider requests: %zu\n", total);
}

}  // namespace
}  // namespace norva::customer
