/*
 * Adapts the Codex runtime and connector calls to command bodies. Eight of the ten functions
 * return a BeforePermit. Checks that need no permit run at once, and a refusal becomes the
 * command's error. Otherwise the result is a WithPermit closure that the command table runs once
 * it holds the connector permits, and the held permit is passed on to the subsystem call. A
 * success maps to a fixed reply ("connected", "disconnected" or null) or is passed through as is.
 * codex_cancel_login and check_connector_invocation take no permit.
 */
#include "codex_control/codex_auth.hpp"
#include "codex_control/customer_home.hpp"
#include "codex_control/sidecar_invocation.hpp"
#include "connectors/capability_check.hpp"
#include "connectors/chat_completions.hpp"
#include "connector_records/connector_records.hpp"
#include "connectors/preflight.hpp"
#include "main/command_bodies.hpp"

namespace norva::commands {

BeforePermit codex_login(std::shared_ptr<framework::Channel> on_progress) {
  // on_progress is moved into the closure because the closure runs later, after the permit wait,
  // and WithPermit is move-only.
  return WithPermit([on_progress = std::move(on_progress)](const connectors::ConnectorPermit& held) -> Reply {
    auto signed_in = codex::codex_login(held, on_progress);
    if (!signed_in) return fail(signed_in.error());
    return Json("connected");
  });
}
BeforePermit codex_logout() {
  return WithPermit([](const connectors::ConnectorPermit& held) -> Reply {
    auto signed_out = codex::codex_logout(held);
    if (!signed_out) return fail(signed_out.error());
    return Json("disconnected");
  });
}
BeforePermit codex_auth_status() {
  return WithPermit([](const connectors::ConnectorPermit& held) -> Reply {
    auto status = codex::codex_auth_status(held);
    if (!status) return fail(status.error());
    // The only success reply is "connected", so any other state reaches the caller only as the
    // status call's error.
    return Json("connected");
  });
}
// Takes no permit, so a cancel is not queued behind the login that holds the permit until its
// reply.
Reply codex_cancel_login() {
  auto cancelled = codex::codex_cancel_login();
  if (!cancelled) return fail(cancelled.error());
  return Json(nullptr);
}
BeforePermit invoke_connector(const std::string& kind, const Json& invocation) {
  // kind and invocation are copied in because the references point at the row's argument reads,
  // which end before the permit arrives.
  return WithPermit([kind, invocation](const connectors::ConnectorPermit& held) -> Reply {
    return connectors::invoke_connector(held, kind, invocation, codex::codex_runtime_calls());
  });
}
BeforePermit connector_preflight(const std::string& kind, const std::string& requested_model_identifier) {
  return WithPermit([kind, requested_model_identifier](const connectors::ConnectorPermit& held) -> Reply {
    auto status = connectors::connector_preflight(held, kind, requested_model_identifier, codex::codex_runtime_calls());
    if (!status) return fail(status.error());
    return Json(nullptr);
  });
}
BeforePermit connector_capability_check(const std::string& kind, const std::string& requested_model_identifier,
                                        const std::string& model_assurance) {
  // The assurance is checked before any wait, so a refusal is the reply at once and never takes a
  // permit.
  NORVA_TRY(connectors::check_capability_assurance(requested_model_identifier, model_assurance));
  return WithPermit(
      [kind, requested_model_identifier, model_assurance](const connectors::ConnectorPermit& held) -> Reply {
        return connectors::run_capability_check(held, kind, requested_model_identifier, model_assurance,
                                                codex::codex_runtime_calls());
      });
}
BeforePermit close_customer_runtime() {
  return WithPermit([](const connectors::ConnectorPermit& held) -> Reply {
    auto closed = codex::close_customer_runtime(held);
    if (!closed) return fail(closed.error());
    return Json(nullptr);
  });
}
BeforePermit close_interactive_app(std::shared_ptr<framework::AppHandle> app) {
  NORVA_TRY(codex::check_interactive_close());
  return WithPermit([app = std::move(app)](const connectors::ConnectorPermit& held) -> Reply {
    auto closed = codex::close_interactive_app(held, *app);
    if (!closed) return fail(closed.error());
    return Json(nullptr);
  });
}
// Returns nothing when the reader accepts the value. Otherwise it returns the reader's
// description, which Args::record prefixes with the key. The parsed invocation is discarded, so
// invoke_connector later receives the raw JSON again.
std::optional<std::string> check_connector_invocation(const Json& value) {
  auto invocation = connectors::read_connector_invocation(value);
  if (invocation) return std::nullopt;
  return invocation.error().describe();
}

}  // namespace norva::commands
