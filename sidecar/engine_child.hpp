#pragma once
// The Codex CLI as a child of the sidecar: started by absolute path with an explicit
// environment, in a process group of its own, with a parent-death signal, so that
// neither an early return nor the sidecar's own death leaves any of its processes.
// The group is signalled only while its leader is not yet reaped: the leader's pid, and
// so the group's id, stays taken until then, so the signal cannot reach a process that
// got the number later. Once the child is reaped nothing is signalled again.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace norva::sidecar {

struct EngineCommand {
  std::filesystem::path program;
  std::vector<std::string> args;         // argv[1..]
  std::vector<std::string> environment;  // "NAME=value", the whole environment
  std::filesystem::path working_directory;
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
};

class EngineChild {
 public:
  EngineChild() = default;
  EngineChild(EngineChild&& other) noexcept;
  EngineChild& operator=(EngineChild&& other) noexcept;
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;
  // Kills the whole group and reaps the child, unless it was reaped already.
  ~EngineChild();

  static std::optional<EngineChild> start(const EngineCommand& command);

  pid_t pid() const { return pid_; }
  files::UniqueFd& stdin_fd() { return stdin_; }
  files::UniqueFd& stdout_fd() { return stdout_; }
  files::UniqueFd& stderr_fd() { return stderr_; }

  // The exit code (128 + signal for a signalled end) once ended; none while it runs
  // when the timeout passes. When the leader has ended, what it left in its group is
  // killed before the leader is reaped.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL to the whole group, then reaps the leader; nothing once it was reaped.
  void kill_group();

 private:
  void reset();
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  files::UniqueFd stdin_, stdout_, stderr_;
};

namespace testing {
// A seam for tests: the call that signals the group. Never replaced outside tests.
using KillCall = int (*)(pid_t pid, int signal);
void set_kill_call(KillCall call);  // nullptr restores ::kill
}  // namespace testing

}  // namespace norva::sidecar
