/*
 * Starts the long-lived customer-runtime sidecar and closes a session's sidecar in order: its
 * input is closed, its output drained, and its exit awaited under the close time limit. Both steps
 * record a diagnostics event. The close uses the drain to decide whether the session goes back to
 * new or stays closed with its clean-up unconfirmed. It takes the session's mutex itself, so its
 * caller must not hold it.
 */
#include "codex_control/sidecar_session.hpp"

#include "codex_control/codex_limits.hpp"

namespace norva::codex {

Result<std::unique_ptr<CodexSidecarProcess>> start_codex_sidecar_runtime() {
  // Diagnostics are opened before anything is spawned, so a failure there starts no process.
  auto diagnostics = open_program_codex_diagnostics();
  if (!diagnostics) return fail(diagnostics.error());
  auto program = locate_codex_sidecar();
  if (!program) return fail(program.error());
  auto command = build_sidecar_command(*program);
  command.args = {"customer-runtime"};
  command.stdin_mode = process::Stdio::pipe;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::null;
  auto child = process::spawn(command);
  if (!child) return fail(kOfficialRuntimeUnavailable);

  auto record = std::make_unique<CodexSidecarProcess>();
  record->child = std::move(*child);
  record->diagnostics = std::move(*diagnostics);
  Json fields = Json::object();
  fields["pid"] = record->child.pid() > 0 ? Json(record->child.pid()) : Json(nullptr);
  // The start is recorded before the pipes are checked; an error return drops the record and the
  // child in it.
  NORVA_TRY(record_codex_diagnostics_event(record->diagnostics, "sidecar_started", std::move(fields)));
  record->input = record->child.take_stdin();
  auto output = record->child.take_stdout();
  if (!record->input || !output) return fail(kControlInvalid);
  record->output = LineReader(std::move(output));
  return record;
}

DrainOutcome drain_codex_control_output(CodexSidecarProcess& process, std::optional<Deadline> deadline) {
  // Bytes the line reader already buffered count toward the drain limit and are thrown away, as is
  // everything read now, since keep is false.
  const std::uint64_t buffered = process.output.buffered();
  process.output.discard_buffer();
  auto outcome = wait_exit_and_read(process.child, process.output.fd(), deadline, kMaxDrainedBytes, false, buffered);
  DrainOutcome drained;
  drained.timed_out = outcome.timed_out;
  // The exit counts once the wait saw it before the deadline, even when the drain did
  // not finish in time (something else still held the output open).
  if (outcome.exit) {
    if (auto code = exit_code_of(*outcome.exit)) drained.exit_code = static_cast<std::int32_t>(*code);
  }
  if (outcome.read == ReadEnd::too_large || outcome.read == ReadEnd::failed) drained.drain = fail(kControlInvalid);
  return drained;
}

Status close_codex_control_session(SessionHandle session) {
  auto lock = lock_codex_runtime(session->mutex);
  if (session->cleanup_unconfirmed) return fail(kCleanupUnconfirmed);
  // The process is moved out of the session, so on every path the session holds none afterwards.
  std::unique_ptr<CodexSidecarProcess> process = std::move(session->process);
  if (!process) {
    session->reset();
    return {};
  }
  process->input.reset();  // the request to end
  const auto deadline = deadline_after(codex_limits().session_close);
  auto drained = drain_codex_control_output(*process, deadline);

  Json fields = Json::object();
  fields["cleanup_timeout"] = drained.timed_out;
  fields["exit_code"] = drained.exit_code ? Json(*drained.exit_code) : Json(nullptr);
  auto recorded = record_codex_diagnostics_event(process->diagnostics, "sidecar_closed", std::move(fields));
  if (!recorded) {
    process.reset();  // kills the sidecar if it still runs
    session->closed = true;
    session->cleanup_unconfirmed = true;
    return fail(recorded.error());
  }
  // Clean means the child exited with code 0 before the deadline and the drain stayed within its
  // limit. Anything else kills the child and leaves the session closed and unconfirmed, and every
  // later close of it then refuses.
  const bool clean = !drained.timed_out && drained.exit_code == 0 && drained.drain.has_value();
  if (clean) {
    process.reset();
    session->reset();
    return {};
  }
  process->child.kill();
  process.reset();
  session->closed = true;
  session->cleanup_unconfirmed = true;
  return fail(kCleanupUnconfirmed);
}

}  // namespace norva::codex
