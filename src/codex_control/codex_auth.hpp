#pragma once
// Signing the Codex sidecar in and out: the status probe, the sign-in with its progress
// messages and its cancellation, and the sign-out.
#include <memory>
#include <string_view>

#include "codex_control/runtime_state.hpp"
#include "connectors/connector_permit.hpp"
#include "platform/error.hpp"
#include "platform/framework.hpp"

namespace norva::codex {

inline constexpr std::string_view kNotAuthenticated = "connector_codex_not_authenticated";
inline constexpr std::string_view kAuthFailed = "connector_auth_failed";
inline constexpr std::string_view kAuthTimeout = "connector_auth_timeout";
inline constexpr std::string_view kAuthCancelled = "connector_auth_cancelled";
inline constexpr std::string_view kRuntimeBusy = "connector_runtime_busy";
inline constexpr std::size_t kLoginOutputLimit = 65536;
inline constexpr std::size_t kLogoutOutputLimit = 65536;
inline constexpr std::string_view kLoginCancelLine = "cancel\n";

// The two runtime tests every one-shot Codex command starts with (the state lock only
// for them): "connector_codex_cleanup_unconfirmed", then "connector_runtime_busy" while
// a customer-runtime session is registered.
Status check_runtime_idle(CodexRuntime& runtime = codex_runtime());

// The runtime tests, then the "status" run (40 s): exit 0 is signed in; any other exit
// "connector_codex_not_authenticated"; no program, a failed start or wait, or the limit
// "connector_official_runtime_unavailable". Takes no permit; callers hold it.
Status probe_codex_status(CodexRuntime& runtime = codex_runtime());

// The commands. All but the cancel hold the connector permit for their whole run: the
// forms with a permit run under the caller's, the others wait for it on this thread.
Status codex_auth_status(const connectors::ConnectorPermit& held, CodexRuntime& runtime = codex_runtime());
Status codex_auth_status(CodexRuntime& runtime = codex_runtime());
// Messages on `progress` (failures to deliver them are ignored): {"started":true} once
// the sidecar runs, then {"authorization_url":...} for each accepted address line.
Status codex_login(const connectors::ConnectorPermit& held, const std::shared_ptr<framework::Channel>& progress,
                   CodexRuntime& runtime = codex_runtime());
Status codex_login(const std::shared_ptr<framework::Channel>& progress, CodexRuntime& runtime = codex_runtime());
// Asks the running sign-in to stop; nothing happens when none runs. Takes no permit and
// no runtime lock, so it reaches a sign-in that holds the permit.
Status codex_cancel_login();
Status codex_logout(const connectors::ConnectorPermit& held, CodexRuntime& runtime = codex_runtime());
Status codex_logout(CodexRuntime& runtime = codex_runtime());

}  // namespace norva::codex
