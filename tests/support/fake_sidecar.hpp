#pragma once
// A private copy of the scripted fake sidecar (see fake_sidecar/fake_sidecar.cpp) in a
// folder of its own, with its scenario file beside it, so tests running at the same
// time never share a scenario.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace norva::test {

class FakeSidecar {
 public:
  explicit FakeSidecar(const nlohmann::ordered_json& scenario = nlohmann::ordered_json::object());

  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path program() const { return dir_.path() / "norva-codex-sidecar"; }
  void set_scenario(const nlohmann::ordered_json& scenario);

  // One entry per start: {"argv","env","pid","pgid","orphan_pid"}.
  std::vector<nlohmann::ordered_json> starts() const;
  // Waits (a few seconds at most) until `count` starts were logged: a start reads its
  // scenario before it logs, so the scenario may be changed after this.
  void wait_for_starts(std::size_t count) const;
  // The control lines it received, in order.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
};

// True once `pid` no longer runs (gone, or a zombie nobody reaped yet), waiting at most
// `timeout` for that.
bool process_gone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace norva::test
