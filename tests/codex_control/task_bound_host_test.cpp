// Task commands that wait for the connector permit hold no thread while they wait: under
// a flood of status requests behind a running sign-in, the command host (the real
// command table and task pool) keeps its threads under the pool's bound, its inline
// commands keep answering, and the parked requests all run once the sign-in is cancelled.
#include <gtest/gtest.h>

#include <algorithm>

#include "codex_control/codex_fixture.hpp"
#include "customer_turn/host_process.hpp"
#include "platform/json.hpp"
#include "platform/task_runtime.hpp"

namespace norva::codex {
namespace {

using json::Json;
using namespace std::chrono_literals;

class TaskBoundHost : public fixture::HostBesideFakeSidecar {};

TEST_F(TaskBoundHost, StatusRequestsParkedBehindASignInHoldNoThreadAndRunAfterTheCancel) {
  // The sign-in runs until its cancel line comes, then ends with exit 0; the status run
  // finds the sidecar signed in.
  sidecar_.set_scenario(
      {{"login", {{"serve", {{"replies", {{"*", {{"silent", true}, {"exit", 0}}}}}}}}}, {"status", {{"exit", 0}}}});
  test::HostProcess host(sidecar_.folder() / "norva-command-host", dir_.path());
  const Json not_in_journey = Json{{"ok", false}};
  auto answer = [&](int id) {
    auto reply = host.reply(id, 60s);
    if (reply) reply->erase("id");
    return reply.value_or(Json("no reply"));
  };

  host.send(1, "journey_mode_requested", Json::object());
  ASSERT_EQ(answer(1), not_in_journey);
  const std::size_t bound = host.threads() + platform::kMaxTaskWorkers;

  host.send(2, "codex_login", Json{{"onProgress", "__CHANNEL__:1"}});
  ASSERT_EQ(host.progress(2, 60s), Json::parse(R"({"id":2,"progress":{"started":true}})"));

  constexpr int kFlood = 2000;
  constexpr int kFirst = 100;
  std::size_t peak = 0;
  for (int i = 0; i < kFlood; ++i) {
    host.send(kFirst + i, "codex_auth_status", Json::object());
    if (i % 50 == 0) peak = std::max(peak, host.threads());
  }
  // A task sent after the flood: the pool has come to it, and a customer turn is busy
  // while the sign-in holds the permits.
  host.send(3, "prepare_customer_turn", Json{{"kind", "codex_subscription"}, {"turn", nullptr}});
  EXPECT_EQ(answer(3), Json({{"err", "connector_runtime_busy"}}));
  peak = std::max(peak, host.threads());
  host.send(4, "journey_mode_requested", Json::object());
  EXPECT_EQ(answer(4), not_in_journey) << "an inline command answers during the flood";
  peak = std::max(peak, host.threads());
  EXPECT_LE(peak, bound) << "threads while " << kFlood << " requests wait for the permit";

  host.send(5, "codex_cancel_login", Json::object());
  EXPECT_EQ(answer(5), Json({{"ok", nullptr}}));
  EXPECT_EQ(answer(2), Json({{"err", "connector_auth_cancelled"}}));
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_EQ(answer(kFirst + i), Json({{"ok", "connected"}})) << "request " << kFirst + i;
    if (i % 50 == 0) peak = std::max(peak, host.threads());
  }
  EXPECT_LE(peak, bound) << "threads while the parked requests ran";
  RecordProperty("peak_threads", static_cast<int>(peak));
  RecordProperty("thread_bound", static_cast<int>(bound));
  host.close();
}

}  // namespace
}  // namespace norva::codex
