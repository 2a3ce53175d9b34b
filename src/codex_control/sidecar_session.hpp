#pragma once
// Starting a session's customer-runtime sidecar and closing it in order: its standard
// input is closed, it gets a time limit (75 s by default) to exit with code 0 while its
// output is drained, and one that does not end cleanly is killed and leaves its session
// closed and unconfirmed for good.
#include <cstdint>
#include <optional>
#include <utility>

#include "codex_control/control_channel.hpp"
#include "codex_control/runtime_state.hpp"
#include "platform/error.hpp"

namespace norva::codex {

inline constexpr std::uint64_t kMaxDrainedBytes = 8388608;

// A new sidecar process with a new diagnostics file. Errors:
// "connector_codex_diagnostics_unavailable" (no roaming folder, folder or file not
// prepared, an event not recorded), "connector_official_runtime_unavailable" (missing or
// not startable), "connector_codex_control_invalid" (a standard pipe missing).
Result<std::unique_ptr<CodexSidecarProcess>> start_codex_sidecar_runtime();

// Closes one session (locking it for the whole close). Errors:
// "connector_codex_cleanup_unconfirmed" or the error of recording "sidecar_closed".
Status close_codex_control_session(SessionHandle session);

struct DrainOutcome {
  bool timed_out = false;
  std::optional<std::int32_t> exit_code;  // when the wait ended in time and could tell
  Status drain;                           // "connector_codex_control_invalid" on failure
};

// Waits for the sidecar's exit while reading and discarding its output (at most
// 8,388,608 bytes, buffered bytes first), until both end or the deadline passes.
DrainOutcome drain_codex_control_output(CodexSidecarProcess& process, std::optional<Deadline> deadline);

}  // namespace norva::codex
