#include "connectors/chat_completions.hpp"
#include "connector_records/connector_records.hpp"
#include "main/command_bodies.hpp"

namespace norva::commands {

Reply codex_login(std::shared_ptr<framework::Channel>) { return fail(kNotImplemented); }
Reply codex_logout() { return fail(kNotImplemented); }
Reply codex_auth_status() { return fail(kNotImplemented); }
Reply codex_cancel_login() { return fail(kNotImplemented); }
Reply invoke_connector(const std::string& kind, const Json& invocation) {
  return connectors::invoke_connector(kind, invocation);
}
Reply connector_preflight(const std::string&, const std::string&) { return fail(kNotImplemented); }
Reply connector_capability_check(const std::string&, const std::string&, const std::string&) {
  return fail(kNotImplemented);
}
Reply close_customer_runtime() { return fail(kNotImplemented); }
Reply close_interactive_app(framework::AppHandle&) { return fail(kNotImplemented); }
std::optional<std::string> check_connector_invocation(const Json& value) {
  auto invocation = connectors::read_connector_invocation(value);
  if (invocation) return std::nullopt;
  return invocation.error().describe();
}

}  // namespace norva::commands
