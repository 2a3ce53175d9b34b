/*
 * Runs the sidecar as a one-shot child, either for a structured task ("run") or for a capability
 * report ("capability <model>"). It also answers the preflight from the session registry or from
 * the status probe. Each one-shot run first passes check_runtime_idle, then start_one_shot spawns
 * the shared sidecar command with output piped and errors discarded. The run is finished by
 * write_and_collect, which feeds the input on a thread while the output is read, or by
 * await_sidecar_output, which takes no input. Exit code 0 means the output is the answer; any
 * other code means the output is a failure report, whose error code is returned after any alarm is
 * recorded.
 */
#include "codex_control/sidecar_invocation.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "codex_control/codex_auth.hpp"
#include "codex_control/codex_limits.hpp"
#include "codex_control/control_channel.hpp"
#include "codex_control/sidecar_launcher.hpp"
#include "connectors/capability_check.hpp"
#include "connectors/chat_completions.hpp"
#include "connectors/task_validation.hpp"
#include "shell/security_alarm.hpp"

namespace norva::codex {
namespace {

using connectors::ConnectorInvocation;
using connectors::ProviderReply;

// Any spawn failure is reported as the runtime being unavailable, not with the spawn's own error;
// the arguments replace the empty list the shared command carries.
Result<process::Child> start_one_shot(std::vector<std::string> args, process::Stdio in) {
  auto program = locate_codex_sidecar();
  if (!program) return fail(program.error());
  auto command = build_sidecar_command(*program);
  command.args = std::move(args);
  command.stdin_mode = in;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::null;
  auto child = process::spawn(command);
  if (!child) return fail(kOfficialRuntimeUnavailable);
  return std::move(*child);
}

// Writes `input` (then closes it) while reading the output, under one deadline.
Result<SidecarRun> write_and_collect(process::Child child, std::string input, std::optional<Deadline> deadline,
                                     std::string_view timeout_code, std::size_t output_limit) {
  // Both pipes are taken out of the child so the writer thread owns the input and this thread the
  // output; a child without either fails at once.
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  if (!in || !out) return fail(kSidecarFailed);
  WriteOutcome written = WriteOutcome::failed;
  ExitAndRead outcome;
  {
    // The jthread joins at the end of this block, so `written` is read only after the writer is
    // done; the output is read meanwhile, so a sidecar that writes before reading all its input
    // cannot stall both sides.
    std::jthread writer([&written, &in, &input, deadline] {
      written = write_all(in.get(), input, deadline);
      in.reset();  // the sidecar reads to the end of its input
    });
    outcome = wait_exit_and_read(child, out, deadline, output_limit, true);
    if (outcome.timed_out) child.kill();  // the writer then fails at once
  }
  // A time-out on either side wins over every other outcome; then come a failed write, an unknown
  // exit, and a failed or oversized read, in that order. A non-zero exit code is not an error
  // here: the caller reads it.
  if (outcome.timed_out || written == WriteOutcome::timeout) return fail(timeout_code);
  if (written != WriteOutcome::ok) return fail(kSidecarFailed);
  const auto code = outcome.exit ? exit_code_of(*outcome.exit) : std::nullopt;
  if (!code) return fail(kSidecarFailed);
  if (outcome.read == ReadEnd::failed) return fail(kSidecarFailed);
  if (outcome.read == ReadEnd::too_large) return fail(kResponseTooLarge);
  return SidecarRun{std::move(outcome.bytes), *code};
}

}  // namespace

// Any model identifier, revision, cost or currency set by the sidecar makes the reply invalid, as
// does a token count above the connector bounds or content that is not a JSON object.
Status check_sidecar_reply(const ProviderReply& reply) {
  const bool fits = !reply.served_provider_model_revision && !reply.provider_reported_model_identifier &&
                    !reply.cost_known && !reply.estimated_customer_cost && !reply.currency &&
                    reply.input_tokens <= connectors::kMaxReportedInputTokens &&
                    reply.output_tokens <= connectors::kMaxReportedOutputTokens && reply.content.is_object();
  if (!fits) return fail(kSidecarResponseInvalid);
  return {};
}

Result<ProviderReply> invoke_codex_sidecar(const ConnectorInvocation& invocation, CodexRuntime& runtime) {
  NORVA_TRY(check_runtime_idle(runtime));
  // The program is looked for before the invocation is checked.
  NORVA_TRY(locate_codex_sidecar());
  // The invocation is checked while it is encoded; the encoding error is passed on unchanged.
  auto input = connectors::encode_sidecar_invocation(invocation);
  if (!input) return fail(input.error());
  auto child = start_one_shot({"run"}, process::Stdio::pipe);
  if (!child) return fail(child.error());
  // Fractional seconds become nanoseconds and the margin is added: 30.5 seconds becomes
  // 30,500,000,000 ns plus run_margin. The deadline starts after the spawn, just before the write,
  // and there is none when it cannot be represented.
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::duration<double>(invocation.timeout_seconds)) +
                     codex_limits().run_margin;
  auto run = write_and_collect(std::move(*child), std::move(*input), deadline_after(limit), kSidecarTimeout,
                               kRunOutputLimit);
  if (!run) return fail(run.error());
  if (run->exit_code == 0) {
    auto reply = connectors::read_provider_reply(run->output);
    if (!reply) return fail(kSidecarResponseInvalid);
    NORVA_TRY(check_sidecar_reply(*reply));
    return std::move(*reply);
  }
  // On a non-zero exit, a readable failure report raises an alarm, and the error code comes from
  // the report when it has the allowed form, else connector_sidecar_failed.
  if (auto report = connectors::read_sidecar_failure(run->output)) {
    (void)shell::record_tool_action_alarm(invocation, *report);  // never changes the reply
  }
  return fail(sidecar_failure_code(run->output));
}

Result<json::Json> run_codex_capability(std::string_view model, std::string_view assurance, CodexRuntime& runtime) {
  NORVA_TRY(check_runtime_idle(runtime));
  // Standard input is the null device because the capability run takes no input; the wait is
  // bounded by the capability time limit and the output by 64 KiB.
  auto child = start_one_shot({"capability", std::string(model)}, process::Stdio::null);
  if (!child) return fail(child.error());
  auto run = await_sidecar_output(std::move(*child), codex_limits().capability, kSidecarTimeout,
                                  kCapabilityOutputLimit);
  if (!run) return fail(run.error());
  if (run->exit_code != 0) {
    if (auto report = connectors::read_sidecar_failure(run->output)) {
      (void)shell::record_capability_tool_action_alarm(model, *report);
    }
    return fail(sidecar_failure_code(run->output));
  }
  // The report must be strict JSON; the receipt builder decides what else it needs.
  auto value = json::read_strict(run->output);
  if (!value) return fail(kSidecarResponseInvalid);
  return connectors::build_codex_capability_receipt(*value, model, assurance);
}

Status check_codex_session_and_status(std::string_view model, CodexRuntime& runtime) {
  bool live_session = false;
  {
    // The state lock is dropped before the probe, so the runtime-state mutex is not held while the
    // status is probed.
    auto state = lock_codex_runtime(runtime.state_mutex);
    auto checked = check_session_model_binding(runtime.state, model);
    if (!checked) return fail(checked.error());
    live_session = *checked;
  }
  if (live_session) return {};
  return probe_codex_status(runtime);
}

connectors::CodexRuntimeCalls codex_runtime_calls() {
  connectors::CodexRuntimeCalls calls;
  // Each lambda passes only the model or the invocation, so every call goes to the process-wide
  // runtime through the default argument.
  calls.check_session_and_status = [](std::string_view model) { return check_codex_session_and_status(model); };
  calls.run_capability = [](std::string_view model, std::string_view assurance) {
    return run_codex_capability(model, assurance);
  };
  calls.run_invocation = [](const ConnectorInvocation& invocation) { return invoke_codex_sidecar(invocation); };
  return calls;
}

}  // namespace norva::codex
