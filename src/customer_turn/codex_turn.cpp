#include "customer_turn/codex_turn.hpp"

namespace norva::customer {

Status prepare_codex_turn(const json::Json&) { return fail(kCodexRuntimeNotBuilt); }

Result<connectors::ProviderReply> exchange_codex_turn(const json::Json&) { return fail(kCodexRuntimeNotBuilt); }

}  // namespace norva::customer
