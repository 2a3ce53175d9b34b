#pragma once
// The "codex_subscription" steps of prepare and invoke, over the Codex sidecar runtime.
//
// Locks, in this order only: the connector permit (the caller's), the operation lock
// (prepare only, across all its sidecar waits), the runtime state (briefly, never across
// a session lock or a sidecar wait), one session (across its "prepare" or "exchange").
#include <chrono>
#include <string_view>

#include "codex_control/runtime_state.hpp"
#include "connector_records/connector_records.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::customer {

inline constexpr std::string_view kCodexResumeUnavailable = "connector_codex_resume_unavailable";

// Readies the session of the turn's invocation: closes the sessions the turn sets aside,
// prepares the customer home when the case needs it, starts the session's sidecar when
// it has none (only for a turn whose body.input is a single entry) and sends "prepare".
Status prepare_codex_turn(const json::Json& turn, codex::CodexRuntime& runtime = codex::codex_runtime());

// Sends the prepared turn as an "exchange" on its session and checks the result. A
// failed exchange or result closes the session for good.
Result<connectors::ProviderReply> exchange_codex_turn(const json::Json& turn,
                                                      codex::CodexRuntime& runtime = codex::codex_runtime());

// The turn's timeout_seconds plus 15 s, to the nearest nanosecond; none when it is not a
// number.
std::optional<std::chrono::nanoseconds> codex_exchange_time_limit(const json::Json& turn);

}  // namespace norva::customer
