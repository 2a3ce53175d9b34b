// The two closing commands through the command host (the real command table).
#include <algorithm>

#include <gtest/gtest.h>

#include "codex_control/codex_fixture.hpp"
#include "platform/json.hpp"

namespace norva::codex {
namespace {

using json::Json;

using CloseCommandsHost = fixture::HostBesideFakeSidecar;

TEST_F(CloseCommandsHost, CloseCustomerRuntimeThenCloseTheApp) {
  sidecar_.set_scenario({{"*", {{"stdout", "{\"status\":\"ready\"}"}}}});
  auto result = run_host(
      "{\"id\":1,\"cmd\":\"close_customer_runtime\",\"args\":{}}\n"
      "{\"id\":2,\"cmd\":\"close_interactive_app\",\"args\":{}}\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Both are tasks that run side by side: their replies may come in either order.
  auto lines = replies(result.out);
  ASSERT_GE(lines.size(), 2u) << result.out;
  std::sort(lines.begin(), lines.begin() + 2, [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(lines[0], (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(lines[1], (Json{{"id", 2}, {"ok", nullptr}}));
  EXPECT_TRUE(sidecar_.starts().empty());  // no session and no home: nothing to run
}

TEST_F(CloseCommandsHost, CloseInteractiveAppIsRefusedInJourneyMode) {
  auto result = run_host("{\"id\":1,\"cmd\":\"close_interactive_app\",\"args\":{}}\n",
                         {"--journey", (dir_.path() / "missing-journey.json").string()});
  const auto lines = replies(result.out);
  ASSERT_FALSE(lines.empty()) << result.err;
  EXPECT_EQ(lines[0], (Json{{"id", 1}, {"err", "interactive_close_forbidden_in_journey"}}));
}

}  // namespace
}  // namespace norva::codex
