#pragma once
// Connector preflight: whether a connector can serve a catalogue model before any work
// is given to it. The capability check runs the same checks without taking the permit.
#include <functional>
#include <string_view>

#include "connector_records/connector_records.hpp"
#include "connectors/connector_permit.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::connectors {

inline constexpr std::string_view kModelNotReviewed = "connector_model_not_reviewed";
// What a "codex_subscription" branch answers while no Codex runtime is wired in.
inline constexpr std::string_view kCodexRuntimeMissing = "command_not_implemented";

// The "codex_subscription" branches, each one call into the Codex runtime. The runtime
// library sits above this one, so the command bodies hand its entry points in; an empty
// member answers "command_not_implemented".
struct CodexRuntimeCalls {
  // Under the runtime-state lock: the cleanup flag and the session's model binding; then,
  // when no customer-runtime session is registered, the sidecar's status probe (taken
  // with the lock released). Success or the first failing code.
  std::function<Status(std::string_view model)> check_session_and_status;
  // The sidecar's "capability <model>" run and its report, up to the receipt content of
  // the "codex_subscription" connector (build_codex_capability_receipt); the caller
  // writes the receipt.
  std::function<Result<json::Json>(std::string_view model, std::string_view assurance)> run_capability;
  // invoke_connector's sidecar branch, with the permit held by the caller: the runtime
  // tests, the "run" and its reply (the alarm of a rejected tool action included).
  std::function<Result<ProviderReply>(const ConnectorInvocation& invocation)> run_invocation;
};

// The catalogue, then the kind's own check: "connector_model_not_reviewed",
// require_provider_key's codes for "openai_api", the Codex runtime's for
// "codex_subscription", "connector_kind_forbidden" for any other kind. Takes no permit.
Status check_connector_kind_and_model(std::string_view kind, std::string_view model, const CodexRuntimeCalls& codex);

// The command: both connector permits for the whole run, then the checks above. The
// form with a permit runs under the caller's; the other waits for it on this thread.
Status connector_preflight(const ConnectorPermit& held, std::string_view kind, std::string_view model,
                           const CodexRuntimeCalls& codex);
Status connector_preflight(std::string_view kind, std::string_view model, const CodexRuntimeCalls& codex);

}  // namespace norva::connectors
