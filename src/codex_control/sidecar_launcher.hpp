#pragma once
// Starting the Codex sidecar: where the program is, the command every run shares, and
// the one-shot run that waits for the exit while reading standard output up to a limit.
//
// The sidecar lives beside the running executable under the name "norva-codex-sidecar".
// Its environment is cleared down to a short fixed list (kSidecarEnvironment), each
// name passed only when it is set here, with its value unchanged. Every child leads a
// process group of its own and is killed together with that group when its handle is
// dropped, so nothing it started outlives a run that was given up.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace norva::codex {

inline constexpr std::string_view kSidecarProgramName = "norva-codex-sidecar";

// The variables the sidecar inherits, in this order: the program search path, the home
// folder, the roaming and local application data folders and the temporary folder.
inline constexpr std::array<std::string_view, 5> kSidecarEnvironment = {"PATH", "HOME", "XDG_CONFIG_HOME",
                                                                        "XDG_DATA_HOME", "TMPDIR"};

inline constexpr std::string_view kOfficialRuntimeUnavailable = "connector_official_runtime_unavailable";
inline constexpr std::string_view kSidecarFailed = "connector_sidecar_failed";
inline constexpr std::string_view kResponseTooLarge = "connector_response_too_large";

// The sidecar beside the program whose executable is `executable`: a regular file
// (links followed), else "connector_official_runtime_unavailable".
Result<std::filesystem::path> locate_codex_sidecar_beside(const std::filesystem::path& executable);
// The sidecar beside this process's own executable (/proc/self/exe).
Result<std::filesystem::path> locate_codex_sidecar();
// Tests only: look for the sidecar in `folder` instead of the executable's folder; an
// empty path restores the real rule.
void set_sidecar_folder_for_testing(const std::filesystem::path& folder);

// The sidecar program with no arguments, the cleared environment, its own process
// group, and all three standard streams on the null device until the caller picks.
process::SpawnOptions build_sidecar_command(const std::filesystem::path& sidecar);

struct SidecarRun {
  std::string output;
  std::uint32_t exit_code = 0;  // a child ended by signal N reports 128 + N
};

// Finishes a one-shot run: closes the child's standard input, then waits for its exit
// while reading its standard output (at most `output_limit` bytes; exactly the limit
// passes). The deadline is `time_limit` from now. A run complete at the deadline wins;
// the deadline first gives `timeout_code` and kills the child and its group. Errors:
// "connector_sidecar_failed" (no output pipe, a failed wait or read),
// "connector_response_too_large" (more output than the limit, once the child exited).
Result<SidecarRun> await_sidecar_output(process::Child child, std::chrono::nanoseconds time_limit,
                                        std::string_view timeout_code, std::size_t output_limit);

// The error code of a failed run's failure report: an "error_code" of 10 to 120 bytes,
// "connector_" then lower-case letters, digits and "_", passes unchanged; anything else,
// an unreadable report included, is "connector_sidecar_failed".
ErrorCode sidecar_failure_code(std::string_view output);

// The exit code of an ended child as the runs report it (128 + N after signal N);
// none when the wait could not tell how the child ended.
std::optional<std::uint32_t> exit_code_of(const process::ExitStatus& status);

// ---- Waiting on a child and a pipe at once (shared by the one-shot runs and the close).

using Deadline = std::chrono::steady_clock::time_point;

// `now + limit`, or none (no deadline) when that cannot be represented.
std::optional<Deadline> deadline_after(std::chrono::nanoseconds limit);

enum class ReadEnd { open, end_of_output, too_large, failed };

struct ExitAndRead {
  bool timed_out = false;
  std::optional<process::ExitStatus> exit;  // set once the exit was seen
  ReadEnd read = ReadEnd::open;
  std::string bytes;        // what was kept (nothing when `keep` is false)
  std::uint64_t total = 0;  // bytes read, `already_read` included
};

// Reads `pipe` in 16 KiB pieces until its end while waiting for `child` to exit; done
// when both have ended, or at the deadline (timed_out). More than `limit` bytes in all
// ends the read with too_large and discards the piece; a read error ends it with
// failed; either way the pipe is closed and the exit wait goes on. On every wake-up the
// finished work is looked at before the deadline.
ExitAndRead wait_exit_and_read(process::Child& child, files::UniqueFd& pipe, std::optional<Deadline> deadline,
                               std::size_t limit, bool keep, std::uint64_t already_read = 0);

}  // namespace norva::codex
