/*
 * Starts programs with posix_spawn and wraps each in a Child that owns its pid, pidfd and
 * parent-side pipe ends. spawn() builds file actions for the three standard streams and signal
 * attributes, then hands the pid to a Child. Waiting goes through reap(), which caches the exit
 * status so later calls return the same value. A Child that is dropped, reassigned or moved over
 * while running is killed and reaped; release_to_reaper() instead leaves the reaping to a detached
 * thread.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <thread>

// The parent's environment, passed on when no explicit environment is given.
extern char** environ;

namespace norva::process {
namespace {

using files::UniqueFd;

// Returns -1 with errno ENOSYS when the system headers lack the pidfd_open call; callers then
// treat the pidfd as absent.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// A raw status that is neither an exit nor a signal leaves both code and signal unset.
ExitStatus to_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// posix_spawn's C structures, destroyed on every path.
struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Set only when both structures were initialised, so the destructor never destroys one that was
  // not.
  bool ok = false;
  SpawnAttributes() {
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    ok = true;
  }
  ~SpawnAttributes() {
    if (ok) {
      posix_spawnattr_destroy(&attr);
      posix_spawn_file_actions_destroy(&actions);
    }
  }
};

}  // namespace

// The moved-from Child gets pid -1 and no status, so its destructor neither kills nor waits.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)),
      own_group_(std::exchange(other.own_group_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child this handle owned so far is killed and reaped before the other's is taken over.
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
    own_group_ = std::exchange(other.own_group_, false);
  }
  return *this;
}

Child::~Child() { close_all(); }

// Pipes are closed first, then a running child is killed and waited for with a blocking reap, so
// no zombie is left behind.
void Child::close_all() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (running()) {
    kill();
    reap(true);
  }
  pidfd_.reset();
  pid_ = -1;
}

// Once a status is stored it is returned unchanged. For a group leader, waitid with WNOWAIT tells
// whether the leader has ended; only then is the whole group killed and the leader reaped. A
// non-blocking check on a live leader returns none.
std::optional<ExitStatus> Child::reap(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  if (own_group_) {
    // Observe the end without reaping: the unreaped leader keeps its pid (and so its
    // group id) from being reused while the rest of the group is killed.
    siginfo_t info{};
    int w;
    do {
      w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (w < 0 && errno == EINTR);
    if (w == 0 && info.si_pid == pid_) ::kill(-pid_, SIGKILL);
    else if (w == 0) return std::nullopt;
  }
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 for a child still running, and status_ stays empty.
  if (r == pid_) {
    status_ = to_status(raw);
  } else if (r < 0) {
    // Already reaped elsewhere (ECHILD): nothing to report but that it ended.
    status_ = ExitStatus{};
  }
  return status_;
}

std::optional<ExitStatus> Child::try_wait() { return reap(false); }

// Each round first tries a non-blocking reap, then waits on the pidfd for at most 60 s or the time
// left; without a pidfd it sleeps in steps of 5 ms.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto s = reap(false)) return s;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000 * 60)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

// Gives an empty ExitStatus (no code, signal 0) when there is no child to wait for.
ExitStatus Child::wait() {
  if (auto s = reap(true)) return *s;
  return ExitStatus{};
}

void Child::kill() {
  if (!running()) return;
  // The group is signalled first so that processes the leader started die too.
  if (own_group_) ::kill(-pid_, SIGKILL);
#ifdef SYS_pidfd_send_signal
  // Signalling through the pidfd cannot hit an unrelated process that reused the pid; plain kill
  // is the fallback.
  if (pidfd_ && ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0) return;
#endif
  ::kill(pid_, SIGKILL);
}

void Child::release_to_reaper() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  pidfd_.reset();
  if (running()) {
    // The thread captures the pid by value, because this handle forgets it immediately after.
    std::thread([pid = pid_] {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  pid_ = -1;
  // With pid -1 and no status, running() is false and the destructor does nothing.
  status_.reset();
}

std::expected<Child, SpawnError> spawn(const SpawnOptions& options) {
  const std::string program = options.program.string();
  // An empty program path is reported as not_found without spawning.
  if (program.empty()) return std::unexpected(SpawnError::not_found);

  SpawnAttributes sa;
  if (!sa.ok) return std::unexpected(SpawnError::failed);

  Child child;
  UniqueFd child_ends[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int fd = 0; fd < 3; ++fd) {
    // A null stream is opened on /dev/null in the child, read-only for stdin and write-only for
    // stdout and stderr.
    if (modes[fd] == Stdio::null) {
      if (posix_spawn_file_actions_addopen(&sa.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) != 0) {
        return std::unexpected(SpawnError::failed);
      }
      continue;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(SpawnError::failed);
    // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
    const int child_end = fd == 0 ? p[0] : p[1];
    const int parent_end = fd == 0 ? p[1] : p[0];
    // The child's pipe ends are held here only until spawn returns; closing them then leaves the
    // child as the only writer or reader, so the parent sees end-of-file when the child exits.
    child_ends[fd].reset(child_end);
    parent_ends[fd]->reset(parent_end);
    // dup2 onto 0/1/2 clears close-on-exec on the copy only.
    if (posix_spawn_file_actions_adddup2(&sa.actions, child_end, fd) != 0) return std::unexpected(SpawnError::failed);
  }
  // Descriptors that some library opened without close-on-exec stay behind as well.
  if (posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3) != 0) return std::unexpected(SpawnError::failed);
  if (options.working_directory) {
    if (posix_spawn_file_actions_addchdir_np(&sa.actions, options.working_directory->c_str()) != 0) {
      return std::unexpected(SpawnError::failed);
    }
  }
  // The child starts with no blocked signals and default SIGPIPE handling, whatever
  // the parent uses.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv points into these strings, which must stay alive until posix_spawn has run.
  std::vector<std::string> argv_storage;
  argv_storage.reserve(options.args.size() + 1);
  argv_storage.push_back(program);
  for (const auto& a : options.args) argv_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    env_storage = *options.environment;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  if (options.new_process_group) {
    short flags = 0;
    posix_spawnattr_getflags(&sa.attr, &flags);
    // Process group 0 makes the child's own pid its group id; the earlier signal flags are kept by
    // ORing them in.
    if (posix_spawnattr_setpgroup(&sa.attr, 0) != 0 ||
        posix_spawnattr_setflags(&sa.attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP)) != 0) {
      return std::unexpected(SpawnError::failed);
    }
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), env);
  if (rc != 0) {
    // ENOENT and ENOTDIR mean the path does not lead to a file; permission and format errors mean
    // it cannot be run.
    if (rc == ENOENT || rc == ENOTDIR) return std::unexpected(SpawnError::not_found);
    if (rc == EACCES || rc == ENOEXEC || rc == EPERM) return std::unexpected(SpawnError::not_executable);
    return std::unexpected(SpawnError::failed);
  }
  child.pid_ = pid;
  child.own_group_ = options.new_process_group;
  // A -1 result leaves the pidfd empty.
  child.pidfd_.reset(open_pidfd(pid));  // -1 on kernels without pidfds: waits poll instead
  return child;
}

}  // namespace norva::process
