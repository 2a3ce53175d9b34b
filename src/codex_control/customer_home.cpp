/*
 * Runs the sidecar's customer-home sub-commands and tears down the customer runtime.
 * clear_customer_home holds the runtime's operation lock throughout and takes the state mutex only
 * in short spells: to read home_prepared, to empty the registry, and to record the outcome. The
 * session closes and the sidecar command therefore run without the state mutex held.
 */
#include "codex_control/customer_home.hpp"

#include <thread>
#include <vector>

#include "codex_control/codex_limits.hpp"
#include "codex_control/sidecar_launcher.hpp"
#include "codex_control/sidecar_session.hpp"
#include "connectors/connector_permit.hpp"
#include "shell/journey_argument.hpp"

namespace norva::codex {

Status run_sidecar_home_command(std::string_view sub_command) {
  if (sub_command != kHomePrepare && sub_command != kHomeClear) return fail(kControlInvalid);
  auto program = locate_codex_sidecar();
  if (!program) return fail(program.error());
  auto command = build_sidecar_command(*program);
  command.args = {std::string(sub_command)};
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::null;
  auto child = process::spawn(command);
  if (!child) return fail(kSidecarFailed);
  auto run = await_sidecar_output(std::move(*child), codex_limits().home_command, kCleanupTimeout, kHomeOutputLimit);
  if (!run) return fail(run.error());
  // A non-zero exit reports the code sidecar_failure_code takes from the output, and the JSON
  // check below is skipped.
  if (run->exit_code != 0) return fail(sidecar_failure_code(run->output));
  auto value = json::read_strict(run->output);
  Json ready = Json::object();
  ready["status"] = "ready";
  // Strict parsing, then equality with the whole value: unparseable output, or
  // {"status":"ready","extra":1}, both fail as invalid.
  if (!value || *value != ready) return fail(kControlInvalid);
  return {};
}

Status clear_customer_home(CodexRuntime& runtime) {
  // Held until return, so this clean-up is serialised with any other holder of operation_lock.
  auto operation = lock_codex_runtime(runtime.operation_lock);
  bool home_prepared;
  {
    auto state = lock_codex_runtime(runtime.state_mutex);
    home_prepared = runtime.state.home_prepared;
  }
  std::vector<SessionHandle> sessions;
  {
    auto state = lock_codex_runtime(runtime.state_mutex);
    // After an earlier failed clean-up this one is refused, and the registry is left as it was.
    if (runtime.state.cleanup_unconfirmed) return fail(kCleanupUnconfirmed);
    // Sessions are moved out and the registry emptied under the lock, so the closes below run
    // without the state mutex.
    for (auto& entry : runtime.state.registry) sessions.push_back(std::move(entry.session));
    runtime.state.registry.clear();
  }

  // Every close runs to its end; the first failure in registry order is the outcome.
  std::vector<Status> closes(sessions.size());
  {
    // Leaving this block destroys the jthreads, which joins them, so every slot of closes is
    // written before it is read.
    std::vector<std::jthread> closers;
    closers.reserve(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      // closes was sized in advance and each thread writes only its own index i, so no two threads
      // touch the same element.
      closers.emplace_back([&closes, &sessions, i] { closes[i] = close_codex_control_session(std::move(sessions[i])); });
    }
  }
  // A default Status is success, so with no sessions the outcome is clean.
  Status outcome;
  for (auto& close : closes) {
    if (!close) {
      outcome = std::move(close);
      break;
    }
  }
  // The home is cleared only when every close succeeded.
  if (outcome && home_prepared) outcome = run_sidecar_home_command(kHomeClear);

  auto state = lock_codex_runtime(runtime.state_mutex);
  // On success the binding and case are forgotten so the next turn may bind anew; on failure the
  // flag makes the runtime checks refuse with kCleanupUnconfirmed.
  if (outcome) {
    runtime.state.runtime_binding.reset();
    runtime.state.case_id.reset();
    runtime.state.cleanup_unconfirmed = false;
    runtime.state.home_prepared = false;
  } else {
    runtime.state.cleanup_unconfirmed = true;
  }
  return outcome;
}

// The permit is not used in the body; requiring it makes the caller hold one.
Status close_customer_runtime(const connectors::ConnectorPermit&, CodexRuntime& runtime) {
  return clear_customer_home(runtime);
}

Status close_customer_runtime(CodexRuntime& runtime) {
  return close_customer_runtime(connectors::acquire_connector_permit(), runtime);
}

Status check_interactive_close() {
  if (shell::journey_mode()) return fail(kCloseForbiddenInJourney);
  return {};
}

Status close_interactive_app(const connectors::ConnectorPermit&, framework::AppHandle& app, CodexRuntime& runtime) {
  // NORVA_TRY returns on failure, so the application is asked to exit only after a clean clean-up.
  NORVA_TRY(clear_customer_home(runtime));
  app.exit(0);
  return {};
}

Status close_interactive_app(framework::AppHandle& app, CodexRuntime& runtime) {
  NORVA_TRY(check_interactive_close());
  return close_interactive_app(connectors::acquire_connector_permit(), app, runtime);
}

}  // namespace norva::codex
