#pragma once
// What the Codex runtime tests share: a private fake sidecar the locator points at, a
// roaming folder of their own, and short time limits.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codex_control/codex_limits.hpp"
#include "codex_control/sidecar_launcher.hpp"
#include "connectors/connector_permit.hpp"
#include "platform/json.hpp"
#include "support/fake_sidecar.hpp"
#include "support/test_support.hpp"

namespace norva::codex::fixture {

using namespace std::chrono_literals;
using Scenario = nlohmann::ordered_json;

inline CodexLimits short_limits() {
  CodexLimits limits;
  limits.home_command = 3s;
  limits.logout = 3s;
  limits.session_close = 2s;
  limits.capability = 3s;
  limits.prepare = 3s;
  return limits;
}

class CodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_codex_limits_for_testing(short_limits());
    set_sidecar_folder_for_testing(sidecar_.folder());
  }
  void TearDown() override {
    set_sidecar_folder_for_testing({});
    set_codex_limits_for_testing(CodexLimits{});
  }

  test::TempDir roaming_;
  test::ScopedEnv config_home_{"XDG_CONFIG_HOME", roaming_.path().string()};
  test::FakeSidecar sidecar_;
};

// Every sidecar the fake logged has ended, and no connector permit is still held.
inline void expect_all_ended(const test::FakeSidecar& sidecar) {
  for (const auto& start : sidecar.starts()) EXPECT_TRUE(test::process_gone(start["pid"].get<pid_t>())) << start;
  EXPECT_TRUE(connectors::try_acquire_turn_permit().has_value());
}

// The command host finds its sidecar beside its own executable, so each test runs a
// linked copy of the host in a folder of its own, beside the fake sidecar.
class HostBesideFakeSidecar : public ::testing::Test {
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

  static std::vector<json::Json> replies(const std::string& out) {
    std::vector<json::Json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(json::Json::parse(line));
    return lines;
  }

  test::TempDir dir_;
  test::FakeSidecar sidecar_;
};

}  // namespace norva::codex::fixture
