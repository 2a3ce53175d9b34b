#include "sidecar/engine_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace norva::sidecar {

namespace {

struct Pipe {
  files::UniqueFd read_end, write_end;
};

std::atomic<testing::KillCall> g_kill{nullptr};

// SIGKILL to the group of `leader`. Only called while the leader is unreaped.
void kill_group_of(pid_t leader) {
  auto call = g_kill.load();
  (call != nullptr ? call : ::kill)(-leader, SIGKILL);
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Reaps the leader (ended or about to end); its exit code.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // Reaped elsewhere, so its end is unknown: counted as killed, never as a success.
    if (errno != EINTR) return 128 + SIGKILL;
  }
  return exit_code_of(status);
}

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{files::UniqueFd(fds[0]), files::UniqueFd(fds[1])};
}

}  // namespace

EngineChild::EngineChild(EngineChild&& other) noexcept
    : pid_(other.pid_),
      exit_code_(other.exit_code_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  other.pid_ = -1;
}

EngineChild& EngineChild::operator=(EngineChild&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = other.pid_;
    exit_code_ = other.exit_code_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    other.pid_ = -1;
  }
  return *this;
}

EngineChild::~EngineChild() { reset(); }

void EngineChild::reset() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0) kill_group();
  pid_ = -1;
}

std::optional<EngineChild> EngineChild::start(const EngineCommand& command) {
  std::optional<Pipe> in, out, err;
  if (command.pipe_stdin && !(in = make_pipe())) return std::nullopt;
  if (command.pipe_stdout && !(out = make_pipe())) return std::nullopt;
  if (command.pipe_stderr && !(err = make_pipe())) return std::nullopt;

  // Everything the child needs is prepared before the fork: after it, only
  // async-signal-safe calls are made.
  std::string program = command.program.string();
  std::string cwd = command.working_directory.string();
  std::vector<std::string> arg_store;
  arg_store.push_back(program);
  arg_store.insert(arg_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = command.environment;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // A group of its own, so that one signal reaches every process the CLI starts.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the sidecar died before the line above
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) _exit(127);
    dup2(in ? in->read_end.get() : null_fd, 0);
    dup2(out ? out->write_end.get() : null_fd, 1);
    dup2(err ? err->write_end.get() : null_fd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Also from this side, so that a kill of the group cannot race the child's setpgid.
  setpgid(pid, pid);
  EngineChild child;
  child.pid_ = pid;
  if (in) child.stdin_ = std::move(in->write_end);
  if (out) child.stdout_ = std::move(out->read_end);
  if (err) child.stderr_ = std::move(err->read_end);
  return child;
}

std::optional<int> EngineChild::wait_for(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at without reaping: the ended leader keeps its pid, and so the group's id,
    // until the group has been killed.
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) {
      // Whatever the leader left behind in its group goes with it.
      kill_group_of(pid_);
      exit_code_ = reap(pid_);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void EngineChild::kill_group() {
  if (pid_ <= 0 || exit_code_) return;
  kill_group_of(pid_);
  exit_code_ = reap(pid_);
}

namespace testing {
void set_kill_call(KillCall call) { g_kill.store(call); }
}  // namespace testing

}  // namespace norva::sidecar
