#pragma once
// The "codex_subscription" steps of prepare and invoke: one call each into the Codex
// sidecar runtime (session selection, stale closes, home preparation, the "prepare"
// and "exchange" requests). The runtime is not part of this build yet, so both answer
// "command_not_implemented" after the journal and permit steps that precede them.
#include "connectors/records/connector_records.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::customer {

inline constexpr std::string_view kCodexRuntimeNotBuilt = "command_not_implemented";

Status prepare_codex_turn(const json::Json& turn);
Result<connectors::ProviderReply> exchange_codex_turn(const json::Json& turn);

}  // namespace norva::customer
