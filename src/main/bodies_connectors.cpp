#include "codex_control/codex_auth.hpp"
#include "codex_control/customer_home.hpp"
#include "codex_control/sidecar_invocation.hpp"
#include "connectors/capability_check.hpp"
#include "connectors/chat_completions.hpp"
#include "connector_records/connector_records.hpp"
#include "connectors/preflight.hpp"
#include "main/command_bodies.hpp"

namespace norva::commands {

Reply codex_login(std::shared_ptr<framework::Channel> on_progress) {
  auto signed_in = codex::codex_login(on_progress);
  if (!signed_in) return fail(signed_in.error());
  return Json("connected");
}
Reply codex_logout() {
  auto signed_out = codex::codex_logout();
  if (!signed_out) return fail(signed_out.error());
  return Json("disconnected");
}
Reply codex_auth_status() {
  auto status = codex::codex_auth_status();
  if (!status) return fail(status.error());
  return Json("connected");
}
Reply codex_cancel_login() {
  auto cancelled = codex::codex_cancel_login();
  if (!cancelled) return fail(cancelled.error());
  return Json(nullptr);
}
Reply invoke_connector(const std::string& kind, const Json& invocation) {
  return connectors::invoke_connector(kind, invocation, codex::codex_runtime_calls());
}
Reply connector_preflight(const std::string& kind, const std::string& requested_model_identifier) {
  auto status = connectors::connector_preflight(kind, requested_model_identifier, codex::codex_runtime_calls());
  if (!status) return fail(status.error());
  return Json(nullptr);
}
Reply connector_capability_check(const std::string& kind, const std::string& requested_model_identifier,
                                 const std::string& model_assurance) {
  return connectors::run_capability_check(kind, requested_model_identifier, model_assurance,
                                          codex::codex_runtime_calls());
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
