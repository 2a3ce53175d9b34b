#pragma once
// A structured task through the sidecar's "run": the invocation goes in on standard
// input, a ProviderReply (or a failure report) comes back on standard output.
#include <cstddef>
#include <string_view>

#include "codex_control/runtime_state.hpp"
#include "connectors/preflight.hpp"
#include "connector_records/connector_records.hpp"
#include "platform/error.hpp"

namespace norva::codex {

inline constexpr std::string_view kSidecarTimeout = "connector_sidecar_timeout";
inline constexpr std::string_view kSidecarResponseInvalid = "connector_sidecar_response_invalid";
inline constexpr std::size_t kRunOutputLimit = 2'097'152;
inline constexpr std::size_t kCapabilityOutputLimit = 65'536;

// What a sidecar reply may hold: no model, no cost, bounded token counts, an object as
// content. Else "connector_sidecar_response_invalid".
Status check_sidecar_reply(const connectors::ProviderReply& reply);

// The runtime tests, the program, the invocation's contract, then one "run". The input
// is written while the output is read, both under one deadline (the invocation's
// time-out plus a margin, from the start of the write), so a sidecar that never reads
// its input, or fills its output first, ends with "connector_sidecar_timeout". The
// caller holds the connector permit.
Result<connectors::ProviderReply> invoke_codex_sidecar(const connectors::ConnectorInvocation& invocation,
                                                       CodexRuntime& runtime = codex_runtime());

// The capability check's sidecar part: the runtime tests, "capability <model>", and
// the report turned into the receipt content. The caller holds the connector permit.
Result<json::Json> run_codex_capability(std::string_view model, std::string_view assurance,
                                        CodexRuntime& runtime = codex_runtime());

// The preflight's Codex part: the session's model binding, then, with no live session,
// the status probe.
Status check_codex_session_and_status(std::string_view model, CodexRuntime& runtime = codex_runtime());

// The Codex runtime's entry points for the connector commands.
connectors::CodexRuntimeCalls codex_runtime_calls();

}  // namespace norva::codex
