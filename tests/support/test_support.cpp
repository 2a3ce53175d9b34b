/*
 * Test helpers: a temporary folder removed with everything in it, scoped changes to one
 * environment variable and to the umask that are undone on destruction, readers of a file's mode
 * and of the environment, and run_process. run_process spawns a program with exactly the given
 * environment, feeds its standard input and collects standard output and error until both end or a
 * deadline passes. The build and source folders come from environment variables, falling back to
 * compiled-in paths.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/crypto.hpp"
#include "platform/digest.hpp"

extern char** environ;

namespace norva::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the string's own buffer is passed.
  std::string tmpl = (std::filesystem::temp_directory_path() / "norva-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing, even if the folder is already gone.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // A variable that was unset is unset again on destruction, not set to an empty value.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports a symbolic link itself, not its target; a path that cannot be examined gives 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: a plain 0644
  // file gives 0644, not 0100644.
  return st.st_mode & 07777;
}

bool RootOnlyRows::cannot_run(bool needs_root) {
  if (!needs_root || ::geteuid() == 0) return false;
  passed_over_ = true;
  return true;
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Entries without '=' are skipped; a repeated name keeps its last value.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of the child, except the three dup2'd onto 0 to 2, since
  // dup2 clears that flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // No PATH search, so argv[0] must be a path; the child's environment is only options.env.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  // The parent closes the child's ends so that its reads reach end of file once the child closes
  // its copies.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);

  ProcessResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // Empty input is closed at once so the child sees end of input; otherwise the write end is
  // non-blocking so a full pipe cannot stall the reading of outputs.
  if (options.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // SIGPIPE is ignored next, for the whole process, so writing to a child that closed its input
  // fails instead of killing the test.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  ::signal(SIGPIPE, SIG_IGN);
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the child is killed and the output read so far is kept; waitpid below then
    // reaps it.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // A failed poll, such as one cut short by a signal, is retried with the time left recomputed.
    if (::poll(fds, n, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A failed write, or a finished one, closes the input; any unwritten text is dropped.
        if (w < 0 || written == options.stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else {
        ::close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::filesystem::path build_dir() {
  const char* v = std::getenv("NORVA_BUILD_DIR");
  return v ? std::filesystem::path(v) : std::filesystem::path(NORVA_TEST_BUILD_DIR);
}

std::filesystem::path source_dir() {
  const char* v = std::getenv("NORVA_SOURCE_DIR");
  return v ? std::filesystem::path(v) : std::filesystem::path(NORVA_TEST_SOURCE_DIR);
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  if (!crypto::random_bytes(random)) throw std::runtime_error("no random bytes");
  return digest::to_hex(random);
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace norva::test
