// Against the real Codex service, only when asked for: NORVA_CODEX_LIVE_DATA_HOME names
// a data folder whose private Codex home holds a real sign-in (made there with
// "norva-codex-sidecar login"), NORVA_CODEX_LIVE_MODEL the model to prove. CI sets
// neither, so these tests skip there.
#include <cstdlib>

#include "sidecar_fixture.hpp"

namespace norva::sidecar_test {
namespace {

using namespace std::chrono_literals;

TEST(SidecarLive, StatusAndCapabilityAgainstTheRealService) {
  const char* data_home = std::getenv("NORVA_CODEX_LIVE_DATA_HOME");
  const char* model = std::getenv("NORVA_CODEX_LIVE_MODEL");
  if (!data_home || !model) GTEST_SKIP() << "live run not asked for";
  auto env = test::current_environment();
  env["XDG_DATA_HOME"] = data_home;
  const std::string program = (test::build_dir() / "norva-codex-sidecar").string();
  auto status = test::run_process({program, "status"}, test::ProcessOptions{env, "", 45s});
  ASSERT_EQ(status.exit_code, 0) << status.out;
  auto capability = test::run_process({program, "capability", model}, test::ProcessOptions{env, "", 125s});
  ASSERT_EQ(capability.exit_code, 0) << capability.out;
  auto report = json::read_strict(capability.out);
  ASSERT_TRUE(report && report->is_object());
  EXPECT_EQ((*report)["outcome"], "passed");
  EXPECT_EQ((*report)["requested_model_identifier"], model);
}

}  // namespace
}  // namespace norva::sidecar_test
