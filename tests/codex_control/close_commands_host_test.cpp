// The two closing commands through the command host (the real command table).
#include <gtest/gtest.h>

#include "codex_control/codex_fixture.hpp"
#include "platform/json.hpp"

namespace norva::codex {
namespace {

using json::Json;

using CloseCommandsHost = fixture::HostBesideFakeSidecar;

// Each command in a host of its own: both wait for the whole connector semaphore, so
// within one host the app may close first and the other request never runs.
TEST_F(CloseCommandsHost, EachCloseCommandRepliesNullAndStartsNothing) {
  sidecar_.set_scenario({{"*", {{"stdout", "{\"status\":\"ready\"}"}}}});
  for (const char* command : {"close_customer_runtime", "close_interactive_app"}) {
    SCOPED_TRACE(command);
    auto result = run_host(std::string("{\"id\":1,\"cmd\":\"") + command + "\",\"args\":{}}\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto lines = replies(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_EQ(lines[0], (Json{{"id", 1}, {"ok", nullptr}}));
  }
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
