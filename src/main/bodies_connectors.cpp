#include "codex_control/customer_home.hpp"
#include "connectors/capability_check.hpp"
#include "connectors/chat_completions.hpp"
#include "connectors/preflight.hpp"
#include "connectors/records/connector_records.hpp"
#include "main/command_bodies.hpp"

namespace norva::commands {

Reply codex_login(std::shared_ptr<framework::Channel>) { return fail(kNotImplemented); }
Reply codex_logout() { return fail(kNotImplemented); }
Reply codex_auth_status() { return fail(kNotImplemented); }
Reply codex_cancel_login() { return fail(kNotImplemented); }
Reply invoke_connector(const std::string& kind, const Json& invocation) {
  return connectors::invoke_connector(kind, invocation);
}
Reply connector_preflight(const std::string& kind, const std::string& requested_model_identifier) {
  // No Codex runtime in this build: the "codex_subscription" branch answers
  // "command_not_implemented" after the catalogue and kind checks.
  auto status = connectors::connector_preflight(kind, requested_model_identifier, connectors::CodexRuntimeCalls{});
  if (!status) return fail(status.error());
  return Json(nullptr);
}
Reply connector_capability_check(const std::string& kind, const std::string& requested_model_identifier,
                                 const std::string& model_assurance) {
  // As for the preflight: the Codex branch waits for the Codex runtime.
  return connectors::run_capability_check(kind, requested_model_identifier, model_assurance,
                                          connectors::CodexRuntimeCalls{});
}
Reply close_customer_runtime() {
  auto closed = codex::close_customer_runtime();
  if (!closed) return fail(closed.error());
  return Json(nullptr);
}
Reply close_interactive_app(framework::AppHandle& app) {
  auto closed = codex::close_interactive_app(app);
  if (!closed) return fail(closed.error());
  return Json(nullptr);
}
std::optional<std::string> check_connector_invocation(const Json& value) {
  auto invocation = connectors::read_connector_invocation(value);
  if (invocation) return std::nullopt;
  return invocation.error().describe();
}

}  // namespace norva::commands
