#include "customer_turn/codex_turn.hpp"

#include <algorithm>
#include <cmath>

#include "codex_control/codex_limits.hpp"
#include "codex_control/customer_home.hpp"
#include "codex_control/diagnostics.hpp"
#include "codex_control/sidecar_session.hpp"
#include "customer_journal/turn_contract.hpp"

namespace norva::customer {
namespace {

using codex::lock_codex_runtime;

const std::string* text_member(const json::Json& turn, const char* key) {
  if (!turn.is_object()) return nullptr;
  auto it = turn.find(key);
  return it != turn.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A session without a sidecar can only begin a conversation: a turn that carries
// earlier items would need a sidecar that saw them.
bool single_input(const json::Json& turn) {
  if (!turn.is_object() || !turn.contains("body") || !turn["body"].is_object()) return false;
  const auto& body = turn["body"];
  auto input = body.find("input");
  return input != body.end() && input->is_array() && input->size() == 1;
}

const codex::TurnContractCheck kContractCheck = [](const json::Json& turn) { return validate_turn_contract(turn); };

// The sessions set aside by the selection, closed one at a time in order. The first
// failed close drops the turn's own entry and marks the whole runtime unconfirmed; the
// sessions not yet closed are released as they are.
Status close_stale_sessions(std::vector<codex::SessionHandle>& stale, const json::Json& turn,
                            codex::CodexRuntime& runtime) {
  for (auto& session : stale) {
    auto closed = codex::close_codex_control_session(std::move(session));
    if (closed) continue;
    {
      auto state = lock_codex_runtime(runtime.state_mutex);
      const std::string* invocation_id = text_member(turn, "invocation_id");
      codex::remove_session_entry(runtime.state, invocation_id ? *invocation_id : std::string());
      runtime.state.cleanup_unconfirmed = true;
    }
    stale.clear();
    return closed;
  }
  stale.clear();
  return {};
}

Status prepare_home(const json::Json& turn, codex::CodexRuntime& runtime) {
  auto prepared = codex::run_sidecar_home_command(codex::kHomePrepare);
  if (!prepared) {
    {
      auto state = lock_codex_runtime(runtime.state_mutex);
      runtime.state.cleanup_unconfirmed = true;
    }
    // Only a trace for later examination: the home's own code is what the caller gets.
    (void)codex::record_home_preparation_failure(turn, prepared.error().view());
    return prepared;
  }
  auto state = lock_codex_runtime(runtime.state_mutex);
  runtime.state.home_prepared = true;
  return {};
}

}  // namespace

std::optional<std::chrono::nanoseconds> codex_exchange_time_limit(const json::Json& turn) {
  if (!turn.is_object()) return std::nullopt;
  auto timeout = turn.find("timeout_seconds");
  if (timeout == turn.end() || !timeout->is_number()) return std::nullopt;
  const double seconds = timeout->get<double>() + 15.0;
  // Kept within range before the conversion; anything this far out is refused by the
  // exchange's own bound.
  const double nanoseconds = std::clamp(seconds * 1e9, -1e18, 1e18);
  return std::chrono::nanoseconds(std::llround(nanoseconds));
}

Status prepare_codex_turn(const json::Json& turn, codex::CodexRuntime& runtime) {
  auto operation = lock_codex_runtime(runtime.operation_lock);

  codex::SessionSelection selection;
  bool home_needed = true;
  {
    auto state = lock_codex_runtime(runtime.state_mutex);
    const std::string* case_id = text_member(turn, "case_id");
    home_needed = !(runtime.state.home_prepared && runtime.state.case_id && case_id && *runtime.state.case_id == *case_id);
    auto selected = codex::select_codex_session(runtime.state, turn);
    if (!selected) return fail(selected.error());
    selection = std::move(*selected);
  }
  NORVA_TRY(close_stale_sessions(selection.close_list, turn, runtime));
  if (home_needed) NORVA_TRY(prepare_home(turn, runtime));

  // Declared after the selection, so the lock is released before the handle goes.
  auto session_lock = lock_codex_runtime(selection.session->mutex);
  codex::CodexSession& session = *selection.session;
  NORVA_TRY(codex::check_codex_session_binding(session, turn, kContractCheck));
  const std::string* invocation_id = text_member(turn, "invocation_id");
  if (!invocation_id) return fail(codex::kControlInvalid);
  NORVA_TRY(codex::check_prepared_capacity(session, *invocation_id));
  if (!session.process) {
    if (!single_input(turn)) return fail(kCodexResumeUnavailable);
    auto started = codex::start_codex_sidecar_runtime();
    if (!started) return fail(started.error());
    session.process = std::move(*started);
  }
  if (!session.binding) session.binding = codex::codex_request_binding(turn);

  auto result = codex::codex_control_exchange(*session.process, codex::codex_limits().prepare, "prepare", turn);
  if (!result) {
    codex::mark_session_failed(session);
    return fail(result.error());
  }
  if (!result->is_null()) {
    codex::mark_session_failed(session);
    return fail(codex::kControlInvalid);
  }
  codex::note_prepared_invocation(session, *invocation_id);
  return {};
}

Result<connectors::ProviderReply> exchange_codex_turn(const json::Json& turn, codex::CodexRuntime& runtime) {
  codex::SessionHandle session;
  {
    auto state = lock_codex_runtime(runtime.state_mutex);
    auto found = codex::find_prepared_session(runtime.state, turn);
    if (!found) return fail(found.error());
    session = std::move(*found);
  }
  // Declared after the handle, so the lock is released before the handle goes.
  auto session_lock = lock_codex_runtime(session->mutex);
  NORVA_TRY(codex::check_codex_session_binding(*session, turn, kContractCheck));
  const std::string* invocation_id = text_member(turn, "invocation_id");
  if (!invocation_id) return fail(codex::kControlInvalid);
  const auto& prepared = session->prepared_invocation_ids;
  if (std::find(prepared.begin(), prepared.end(), *invocation_id) == prepared.end()) {
    return fail(codex::kInvocationNotPrepared);
  }
  auto time_limit = codex_exchange_time_limit(turn);
  if (!time_limit) return fail(codex::kControlInvalid);
  if (!session->process) return fail(codex::kControlInvalid);

  auto result = codex::codex_control_exchange(*session->process, *time_limit, "exchange", turn);
  if (!result) {
    codex::mark_session_failed(*session);
    return fail(result.error());
  }
  auto reply = codex::parse_codex_turn_result(*result);
  if (!reply) {
    codex::mark_session_failed(*session);
    return fail(reply.error());
  }
  return reply;
}

}  // namespace norva::customer
