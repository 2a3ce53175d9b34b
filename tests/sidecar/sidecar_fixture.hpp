#pragma once
// Runs the real norva-codex-sidecar (and through it the real Codex CLI) in a private
// data folder, against a local stand-in of the Responses API.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace norva::sidecar_test {

using json::Json;
namespace fs = std::filesystem;

// Live processes whose environment names `marker` (the sidecar and the CLI carry the
// test's private folder in theirs).
std::vector<int> processes_naming(const std::string& marker);

// The stand-in Responses server. `script` is its list of answers (see
// stand_in_responses.py); it ends with this object.
class StandIn {
 public:
  StandIn(const fs::path& dir, const Json& script);
  ~StandIn();
  int port() const { return port_; }
  // The request bodies it received, in order.
  std::vector<Json> requests() const;
  // config.toml in the CLI's home, sending every model request here.
  void serve_codex_home(const fs::path& codex_home) const;

 private:
  process::Child child_;
  files::UniqueFd to_server_;
  fs::path log_dir_;
  int port_ = 0;
};

class SidecarTest : public ::testing::Test {
 protected:
  void TearDown() override;

  fs::path data() const { return dir_.path() / "data"; }
  fs::path codex_home() const { return data() / "NORVA" / "codex" / "home"; }
  static fs::path sidecar();
  std::map<std::string, std::string> environment() const;
  test::ProcessResult run(const std::vector<std::string>& args, const std::string& input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Private folders made and the CLI pointed at a new stand-in with this script.
  StandIn& stand_in(const Json& script);

  test::TempDir dir_;
  std::optional<StandIn> stand_in_;
};

// A valid invocation for "run" (model in the catalogue, protocol v3).
Json sample_invocation(double timeout_seconds = 30);
// A stand-in answer with this text.
Json message_step(const std::string& text, int input_tokens = 120, int output_tokens = 7);

}  // namespace norva::sidecar_test
