/*
 * Finds the sidecar program, builds the command every sidecar run starts from, and waits for a
 * child's exit while reading its standard output under a deadline and a byte limit.
 * wait_exit_and_read is the shared loop: await_sidecar_output uses it for runs with no input, and
 * other callers pass their own pipe and already-read count. Results become exit codes, with
 * signals as 128 + N, and failure codes checked against a fixed pattern. A folder set for tests,
 * guarded by its own mutex, replaces the executable's folder in the search.
 */
#include "codex_control/sidecar_launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "connectors/records/connector_records.hpp"

namespace norva::codex {
namespace {

constexpr std::size_t kReadPiece = 16384;
constexpr std::size_t kInitialReserve = 65536;

// Guards test_folder only: set_sidecar_folder_for_testing writes it and locate_codex_sidecar reads
// it.
std::mutex folder_mutex;
std::filesystem::path test_folder;

bool is_failure_code(std::string_view code) {
  // The 10-byte minimum is the length of "connector_", so the prefix alone passes; bytes are
  // checked one by one, so any upper-case letter, hyphen or non-ASCII byte fails.
  if (code.size() < 10 || code.size() > 120 || !code.starts_with("connector_")) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

Result<std::filesystem::path> locate_codex_sidecar_beside(const std::filesystem::path& executable) {
  if (executable.empty() || !executable.has_parent_path()) return fail(kOfficialRuntimeUnavailable);
  const auto path = executable.parent_path() / kSidecarProgramName;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes; a folder, a device or a
  // broken link does not.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kOfficialRuntimeUnavailable);
  return path;
}

Result<std::filesystem::path> locate_codex_sidecar() {
  {
    std::lock_guard lock(folder_mutex);
    // "program" is only a name under the test folder, so its parent, the folder itself, is
    // searched; that file need not exist.
    if (!test_folder.empty()) return locate_codex_sidecar_beside(test_folder / "program");
  }
  std::error_code ec;
  // The link names this process's executable, and the sidecar is expected in that executable's
  // folder.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(kOfficialRuntimeUnavailable);
  return locate_codex_sidecar_beside(self);
}

void set_sidecar_folder_for_testing(const std::filesystem::path& folder) {
  std::lock_guard lock(folder_mutex);
  test_folder = folder;
}

process::SpawnOptions build_sidecar_command(const std::filesystem::path& sidecar) {
  process::SpawnOptions options;
  options.program = sidecar;
  std::vector<std::string> environment;
  // Each variable is passed only when set here, in the array's order; an unset one is left out
  // rather than passed empty.
  for (auto name : kSidecarEnvironment) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) environment.push_back(key + "=" + value);
  }
  options.environment = std::move(environment);
  options.new_process_group = true;
  return options;
}

std::optional<std::uint32_t> exit_code_of(const process::ExitStatus& status) {
  if (status.code) return static_cast<std::uint32_t>(*status.code);
  // After signal N the code is 128 + N, so SIGKILL (9) gives 137; with neither a code nor a
  // positive signal the end cannot be told.
  if (status.signal > 0) return static_cast<std::uint32_t>(128 + status.signal);
  return std::nullopt;
}

std::optional<Deadline> deadline_after(std::chrono::nanoseconds limit) {
  const auto now = Deadline::clock::now();
  // Written as a subtraction so the sum cannot overflow: a limit beyond the time left before the
  // clock's maximum gives no deadline, that is an unbounded wait.
  if (limit > Deadline::max() - now) return std::nullopt;
  return now + limit;
}

ExitAndRead wait_exit_and_read(process::Child& child, files::UniqueFd& pipe, std::optional<Deadline> deadline,
                               std::size_t limit, bool keep, std::uint64_t already_read) {
  ExitAndRead out;
  out.total = already_read;
  // At most 64 KiB is reserved up front, so a large limit costs memory only as output arrives.
  if (keep) out.bytes.reserve(std::min(limit, kInitialReserve));
  if (!pipe) out.read = ReadEnd::end_of_output;
  // Bytes read before the call already count, so past the limit the read ends as too large before
  // any new byte is taken.
  if (out.total > limit) {
    out.read = ReadEnd::too_large;
    pipe.reset();
  }
  std::string scratch(kReadPiece, '\0');
  if (pipe) {
    // Non-blocking reads let the inner loop stop at EAGAIN instead of hanging on a pipe with
    // nothing left.
    const int flags = ::fcntl(pipe.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      out.read = ReadEnd::failed;
      pipe.reset();
    }
  }
  while (true) {
    if (!out.exit) out.exit = child.try_wait();
    // Done only when the exit was seen and the read has ended in any way.
    if (out.exit && out.read != ReadEnd::open) return out;

    int wait_ms = -1;
    if (deadline) {
      const auto left = *deadline - Deadline::clock::now();
      // Rounding up keeps poll from waking just before the deadline; a passed deadline gives 0,
      // and no wait is longer than 60 seconds.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, 60 * 1000));
    } else {
      wait_ms = 60 * 1000;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int pipe_slot = -1;
    if (out.read == ReadEnd::open) {
      pipe_slot = static_cast<int>(n);
      fds[n++] = pollfd{pipe.get(), POLLIN, 0};
    }
    if (!out.exit) {
      // A pidfd becomes readable when the child exits, so poll wakes at once for either event.
      if (child.pidfd() >= 0) fds[n++] = pollfd{child.pidfd(), POLLIN, 0};
      else wait_ms = std::min(wait_ms, 5);  // no pidfd: look again shortly
    }
    int ready = ::poll(fds, n, wait_ms);
    // An interrupted poll leaves ready at -1, so no read is tried and the loop goes round again.
    if (ready < 0 && errno != EINTR) {
      // Treat a failing poll like a failed read so the loop cannot spin.
      if (out.read == ReadEnd::open) {
        out.read = ReadEnd::failed;
        pipe.reset();
      }
    }
    // Take everything that is there now (a bounded number of pieces, so that a flood
    // cannot keep the deadline from being looked at).
    for (int piece_count = 0; ready > 0 && pipe_slot >= 0 && fds[pipe_slot].revents != 0 &&
                              out.read == ReadEnd::open && piece_count < 64;
         ++piece_count) {
      const ssize_t got = ::read(pipe.get(), scratch.data(), scratch.size());
      if (got == 0) {
        out.read = ReadEnd::end_of_output;
        pipe.reset();
      } else if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        out.read = ReadEnd::failed;
        pipe.reset();
      } else {
        const auto piece = static_cast<std::uint64_t>(got);
        // Compared as total > limit - piece so the sum cannot overflow, and exactly the limit
        // passes: with limit 65536 and 60000 read, a 5536-byte piece fits and a 5537-byte one ends
        // the read.
        if (piece > limit || out.total > limit - piece) {
          out.read = ReadEnd::too_large;
          pipe.reset();
        } else {
          out.total += piece;
          if (keep) out.bytes.append(scratch.data(), static_cast<std::size_t>(got));
        }
      }
    }
    if (!out.exit) out.exit = child.try_wait();
    if (out.exit && out.read != ReadEnd::open) return out;
    // The exit and the read are looked at before the deadline, so a run finished by then is
    // returned as finished.
    if (deadline && Deadline::clock::now() >= *deadline) {
      out.timed_out = true;
      return out;
    }
  }
}

Result<SidecarRun> await_sidecar_output(process::Child child, std::chrono::nanoseconds time_limit,
                                        std::string_view timeout_code, std::size_t output_limit) {
  auto pipe = child.take_stdout();
  if (!pipe) return fail(kSidecarFailed);  // the child is dropped, and so killed
  // The deadline starts before standard input is closed and is the only bound on the wait; on a
  // time-out the child is dropped on return, and so killed.
  const auto deadline = deadline_after(time_limit);
  child.take_stdin().reset();  // a child reading its input to the end must not wait for us
  auto outcome = wait_exit_and_read(child, pipe, deadline, output_limit, true);
  if (outcome.timed_out) return fail(timeout_code);
  const auto code = outcome.exit ? exit_code_of(*outcome.exit) : std::nullopt;
  if (!code) return fail(kSidecarFailed);
  if (outcome.read == ReadEnd::failed) return fail(kSidecarFailed);
  if (outcome.read == ReadEnd::too_large) return fail(kResponseTooLarge);
  return SidecarRun{std::move(outcome.bytes), *code};
}

ErrorCode sidecar_failure_code(std::string_view output) {
  auto report = connectors::read_sidecar_failure(output);
  // An unreadable report and a code outside the pattern both give the generic failure, so only
  // well-formed connector codes reach the caller.
  if (!report || !is_failure_code(report->error_code)) return ErrorCode(kSidecarFailed);
  return ErrorCode(report->error_code);
}

}  // namespace norva::codex
