#pragma once
// The customer home (the sidecar's working area for customer turns) and ending the
// customer runtime. A failed clean-up sets the runtime's cleanup-unconfirmed flag,
// which refuses every later Codex operation until the process restarts.
#include <string_view>

#include "codex_control/runtime_state.hpp"
#include "connectors/connector_permit.hpp"
#include "platform/error.hpp"
#include "platform/framework.hpp"

namespace norva::codex {

inline constexpr std::string_view kHomePrepare = "customer-home-prepare";
inline constexpr std::string_view kHomeClear = "customer-home-clear";
inline constexpr std::string_view kCleanupTimeout = "connector_codex_runtime_cleanup_timeout";
inline constexpr std::string_view kCloseForbiddenInJourney = "interactive_close_forbidden_in_journey";
inline constexpr std::size_t kHomeOutputLimit = 4096;

// Runs "customer-home-prepare" or "customer-home-clear" (anything else is
// "connector_codex_control_invalid" and starts nothing). Success is exit 0 with exactly
// the JSON object {"status":"ready"} on standard output. Takes no lock and no permit.
Status run_sidecar_home_command(std::string_view sub_command);

// Closes every registered session at once (the first failure in registry order wins),
// then clears the home when it was prepared and every close was clean. The caller holds
// the connector permit.
Status clear_customer_home(CodexRuntime& runtime = codex_runtime());

// The two commands; both hold the connector permit: the forms with a permit run under
// the caller's, the others wait for it on this thread. The second asks the application
// to exit with code 0 after a clean clean-up, and is refused in journey mode, before the
// permit is waited for (check_interactive_close).
Status close_customer_runtime(const connectors::ConnectorPermit& held, CodexRuntime& runtime = codex_runtime());
Status close_customer_runtime(CodexRuntime& runtime = codex_runtime());
Status check_interactive_close();
Status close_interactive_app(const connectors::ConnectorPermit& held, framework::AppHandle& app,
                             CodexRuntime& runtime = codex_runtime());
Status close_interactive_app(framework::AppHandle& app, CodexRuntime& runtime = codex_runtime());

}  // namespace norva::codex
