#pragma once
// Per-test user folders: HOME, the XDG data and config folders all inside one temp
// folder, so receipts and exports land where the test can see them.
#include <filesystem>
#include <string>

#include "platform/json.hpp"
#include "test_support.hpp"

namespace norva::test {

// The source tree, found from this header's own path, so tests that read committed
// files do not depend on how the runner sets the environment.
inline std::filesystem::path repository_root() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

class UserFolders {
 public:
  UserFolders()
      : home_("HOME", (dir_ / "home").string()),
        data_("XDG_DATA_HOME", (dir_ / "data").string()),
        config_("XDG_CONFIG_HOME", (dir_ / "config").string()) {}

  std::filesystem::path norva_data() const { return dir_ / "data" / "NORVA"; }
  std::filesystem::path exports() const { return dir_ / "home" / "Documents" / "NORVA"; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_, data_, config_;
};

// A journey receipt that passes every reader rule.
inline json::Json valid_journey_receipt() {
  return json::Json{{"schema_version", "norva-windows-journey-receipt-v1"},
                    {"case_id", "123e4567-e89b-12d3-a456-426614174000"},
                    {"final_state", "CANDIDATE_COMPLETED"},
                    {"disposition", "candidate_answered"},
                    {"connector_kind", "fake_local"},
                    {"exported", true},
                    {"export_path_present", true},
                    {"completed_at", "2026-03-01T10:11:12.345Z"}};
}

}  // namespace norva::test
