#pragma once
// What the Codex runtime tests share: a private fake sidecar the locator points at, a
// roaming folder of their own, and short time limits.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "codex_control/codex_limits.hpp"
#include "codex_control/sidecar_launcher.hpp"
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

}  // namespace norva::codex::fixture
