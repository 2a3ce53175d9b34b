#pragma once
// Child processes without a shell: posix_spawn of an absolute program path with an
// explicit argv and environment, standard streams on /dev/null or pipes, waits with a
// deadline through a pidfd, and a child that is killed and reaped when its handle is
// dropped. Every descriptor of the parent is close-on-exec, so a child inherits only
// its three standard streams.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace norva::process {

enum class Stdio { null, pipe };

struct SpawnOptions {
  std::filesystem::path program;  // run as given, never searched in PATH
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  // The whole environment as "NAME=value" entries; none inherits the parent's.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> working_directory;  // none: inherited
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::null;
  Stdio stderr_mode = Stdio::null;
  // The child leads a process group of its own; killing the child then kills the
  // whole group, so nothing it started outlives it.
  bool new_process_group = false;
};

enum class SpawnError { not_found, not_executable, failed };

struct ExitStatus {
  std::optional<int> code;  // none when ended by a signal
  int signal = 0;
  bool success() const { return code == 0; }
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that is still running (and not released) is killed and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  // The pidfd (readable once the child has ended), or -1 on kernels without pidfds.
  int pidfd() const { return pidfd_.get(); }

  // The parent's ends of the pipes asked for; empty after the first take.
  files::UniqueFd take_stdin() { return std::move(stdin_); }
  files::UniqueFd take_stdout() { return std::move(stdout_); }
  files::UniqueFd take_stderr() { return std::move(stderr_); }

  // Status if the child has ended, without blocking.
  std::optional<ExitStatus> try_wait();
  // Waits at most `timeout`; none when the child is still running then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  ExitStatus wait();
  // SIGKILL (no effect once reaped); to the whole group for a group leader. A group
  // leader's group is also killed when the leader is reaped, before its pid is freed.
  void kill();
  // Gives up the handle without killing: a background thread reaps the child when it
  // ends, so no zombie is left. Used for programs the caller does not wait for.
  void release_to_reaper();

 private:
  friend std::expected<Child, SpawnError> spawn(const SpawnOptions& options);
  std::optional<ExitStatus> reap(bool block);
  void close_all();

  pid_t pid_ = -1;
  files::UniqueFd pidfd_;
  files::UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
  bool own_group_ = false;
};

std::expected<Child, SpawnError> spawn(const SpawnOptions& options);

}  // namespace norva::process
