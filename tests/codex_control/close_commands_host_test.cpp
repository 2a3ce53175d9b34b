// The two closing commands through the command host (the real command table). The host
// finds its sidecar beside its own executable, so each test runs a linked copy of the
// host in a folder of its own, beside the fake sidecar.
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/fake_sidecar.hpp"
#include "support/test_support.hpp"

namespace norva::codex {
namespace {

using json::Json;

class CloseCommandsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto host = test::build_dir() / "norva-command-host";
    std::error_code ec;
    std::filesystem::create_hard_link(host, sidecar_.folder() / "norva-command-host", ec);
    if (ec) std::filesystem::copy_file(host, sidecar_.folder() / "norva-command-host");
  }

  test::ProcessResult run_host(const std::string& script, std::vector<std::string> extra = {}) {
    test::ProcessOptions o;
    o.env = test::current_environment();
    o.env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
    o.env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    o.stdin_text = script;
    std::vector<std::string> argv = {(sidecar_.folder() / "norva-command-host").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::run_process(argv, o);
  }

  static std::vector<Json> replies(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(Json::parse(line));
    return lines;
  }

  test::TempDir dir_;
  test::FakeSidecar sidecar_;
};

TEST_F(CloseCommandsHost, CloseCustomerRuntimeThenCloseTheApp) {
  sidecar_.set_scenario({{"*", {{"stdout", "{\"status\":\"ready\"}"}}}});
  auto result = run_host(
      "{\"id\":1,\"cmd\":\"close_customer_runtime\",\"args\":{}}\n"
      "{\"id\":2,\"cmd\":\"close_interactive_app\",\"args\":{}}\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto lines = replies(result.out);
  ASSERT_GE(lines.size(), 2u) << result.out;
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
