/*
 * Keeps the customer runtime's registry of Codex sessions and the checks that bind turns to it. A
 * turn's identity members are copied into a binding object and compared by value, whatever order
 * the members were stored in. The runtime binding is fixed by the first session registered for a
 * case. select_codex_session picks or makes the session for a turn and hands back the sessions it
 * displaced, for the caller to close. The other checks refuse work once cleanup_unconfirmed is
 * set.
 */
#include "codex_control/runtime_state.hpp"

#include <algorithm>

namespace norva::codex {
namespace {

// Null when the turn is not an object or lacks the key; the pointer points into turn.
const Json* member(const Json& turn, const char* key) {
  if (!turn.is_object()) return nullptr;
  auto it = turn.find(key);
  return it == turn.end() ? nullptr : &*it;
}

// Null also when the member is present but not a string, so a numeric case_id counts as missing.
const std::string* text_member(const Json& turn, const char* key) {
  const Json* value = member(turn, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// JSON-value equality, whatever order the members were stored in.
bool same_value(const Json& a, const Json& b) { return json::sorted_keys(a) == json::sorted_keys(b); }

// Only "owner" is its own class; every other role string falls into the second class.
bool owner_class(std::string_view role) { return role == "owner"; }

}  // namespace

// Absent members become null, so a turn without "funding_source" binds the same as one with it set
// to null. Present values are copied as they are, of any type.
CodexRequestBinding codex_request_binding(const Json& turn) {
  static constexpr std::pair<const char*, const char*> kMembers[] = {
      {"tenant", "tenant_id"},
      {"user", "user_id"},
      {"device", "device_id"},
      {"session", "execution_session_id"},
      {"model", "requested_model_identifier"},
      {"funding", "funding_source"},
  };
  Json binding = Json::object();
  for (const auto& [name, source] : kMembers) {
    const Json* value = member(turn, source);
    binding[name] = value ? *value : Json(nullptr);
  }
  return binding;
}

CodexRequestBinding codex_runtime_binding(const Json& turn) { return codex_request_binding(turn); }

// Leaves process alone; only the prepared ids, binding and flags return to their start.
void CodexSession::reset() {
  prepared_invocation_ids.clear();
  binding.reset();
  closed = false;
  cleanup_unconfirmed = false;
}

// One runtime for the whole program, made on first use; a function-local static is initialised
// once even when the first calls are concurrent.
CodexRuntime& codex_runtime() {
  static CodexRuntime runtime;
  return runtime;
}

std::unique_lock<std::mutex> lock_codex_runtime(std::mutex& mutex) { return std::unique_lock<std::mutex>(mutex); }

Status check_runtime_binding(const CodexRuntimeState& state, const Json& turn) {
  if (state.cleanup_unconfirmed) return fail(kCleanupUnconfirmed);
  // With no runtime binding yet, any turn passes.
  if (state.runtime_binding && !same_value(*state.runtime_binding, codex_runtime_binding(turn))) return fail(kBindingMismatch);
  return {};
}

Result<SessionSelection> select_codex_session(CodexRuntimeState& state, const Json& turn) {
  if (state.cleanup_unconfirmed) return fail(kCleanupUnconfirmed);
  const std::string* case_id = text_member(turn, "case_id");
  if (!case_id) return fail(kControlInvalid);
  SessionSelection selection;
  // A new case_id displaces every session and the binding before the binding check below. A turn
  // for another case can then bind afresh instead of being refused as a mismatch.
  if (state.case_id && *state.case_id != *case_id) {
    for (auto& entry : state.registry) selection.close_list.push_back(std::move(entry.session));
    state.registry.clear();
    state.runtime_binding.reset();
  }
  NORVA_TRY(check_runtime_binding(state, turn));
  const std::string* invocation_id = text_member(turn, "invocation_id");
  const std::string* role = text_member(turn, "role");
  if (!invocation_id || !role) return fail(kControlInvalid);

  // An invocation already registered reuses its session, but only under the same role: "a"
  // registered as "reviewer" and asked for as "owner" is kBindingMismatch.
  for (const auto& entry : state.registry) {
    if (entry.invocation_id != *invocation_id) continue;
    if (entry.role != *role) return fail(kBindingMismatch);
    selection.session = entry.session;
    return selection;
  }
  // Otherwise the first entry of the same class is displaced. With {owner A, reviewer B}, a new
  // preparer C moves B to close_list, and C is added beside A.
  for (auto it = state.registry.begin(); it != state.registry.end(); ++it) {
    if (owner_class(it->role) == owner_class(*role)) {
      selection.close_list.push_back(std::move(it->session));
      state.registry.erase(it);
      break;
    }
  }
  // If more than one entry is left after that, the new session is refused.
  if (state.registry.size() > 1) return fail(kRuntimeCapacity);
  selection.session = std::make_shared<CodexSession>();
  // The first session registered fixes the binding, which stays until a case change or a clean-up
  // resets it.
  if (!state.runtime_binding) state.runtime_binding = codex_runtime_binding(turn);
  state.case_id = *case_id;
  state.registry.push_back(CodexSessionEntry{*invocation_id, *role, selection.session});
  return selection;
}

// Role is not compared here, and an unknown invocation is kInvocationNotPrepared, not a mismatch.
Result<SessionHandle> find_prepared_session(const CodexRuntimeState& state, const Json& turn) {
  NORVA_TRY(check_runtime_binding(state, turn));
  const std::string* invocation_id = text_member(turn, "invocation_id");
  if (!invocation_id) return fail(kControlInvalid);
  for (const auto& entry : state.registry) {
    if (entry.invocation_id == *invocation_id) return entry.session;
  }
  return fail(kInvocationNotPrepared);
}

// Returns whether any session is registered. With a runtime binding, its "model" must be a string
// equal to model; a null or absent model is a mismatch.
Result<bool> check_session_model_binding(const CodexRuntimeState& state, std::string_view model) {
  if (state.cleanup_unconfirmed) return fail(kCleanupUnconfirmed);
  if (state.runtime_binding) {
    auto it = state.runtime_binding->find("model");
    if (it == state.runtime_binding->end() || !it->is_string() || it->get_ref<const std::string&>() != model) {
      return fail(kBindingMismatch);
    }
  }
  return !state.registry.empty();
}

void remove_session_entry(CodexRuntimeState& state, std::string_view invocation_id) {
  // Removes every entry with that id; an unknown id changes nothing.
  std::erase_if(state.registry, [&](const CodexSessionEntry& entry) { return entry.invocation_id == invocation_id; });
}

// Checks in this order: unconfirmed clean-up, then closed, then the optional contract check, then
// the session binding if one is set.
Status check_codex_session_binding(const CodexSession& session, const Json& turn,
                                   const TurnContractCheck& contract_check) {
  if (session.cleanup_unconfirmed) return fail(kCleanupUnconfirmed);
  if (session.closed) return fail(kControlClosed);
  if (contract_check) NORVA_TRY(contract_check(turn));
  if (session.binding && !same_value(*session.binding, codex_request_binding(turn))) return fail(kBindingMismatch);
  return {};
}

// An id already prepared always passes, even at kMaxPreparedInvocations; only a new id counts
// against the limit.
Status check_prepared_capacity(const CodexSession& session, std::string_view invocation_id) {
  const auto& ids = session.prepared_invocation_ids;
  if (std::find(ids.begin(), ids.end(), invocation_id) != ids.end()) return {};
  if (ids.size() >= kMaxPreparedInvocations) return fail(kRuntimeCapacity);
  return {};
}

// Adds no duplicate and checks no limit; the limit belongs to check_prepared_capacity.
void note_prepared_invocation(CodexSession& session, std::string_view invocation_id) {
  auto& ids = session.prepared_invocation_ids;
  if (std::find(ids.begin(), ids.end(), invocation_id) == ids.end()) ids.emplace_back(invocation_id);
}

// Marks the session and its channel closed and drops the input descriptor, as the channel record
// requires; the child process is not stopped here.
void mark_session_failed(CodexSession& session) {
  session.closed = true;
  if (session.process) {
    session.process->channel_closed = true;
    session.process->input.reset();
  }
}

}  // namespace norva::codex
