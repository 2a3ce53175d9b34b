#pragma once
// The process-wide state of the Codex customer runtime: the registry of sidecar
// sessions, the case and identity they serve, and the two sticky flags.
//
// Locks, always taken in this order and never the other way round: the connector
// permit, the Codex operation lock, the runtime-state mutex, one session's mutex. The
// runtime-state mutex is only held for short tests and updates, never while a session
// is locked or a sidecar process is waited for. The "async mutexes" are plain mutexes:
// every holder is a task of the thread pool that may block. That keeps the bounded pool
// safe because only holders of the connector permit take them, two tasks at most: the
// one waiting for a lock waits for the other, which runs on a worker of its own.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codex_control/control_channel.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::codex {

using json::Json;

inline constexpr std::string_view kCleanupUnconfirmed = "connector_codex_cleanup_unconfirmed";
inline constexpr std::string_view kBindingMismatch = "connector_codex_session_binding_mismatch";
inline constexpr std::string_view kRuntimeCapacity = "connector_codex_runtime_capacity";
inline constexpr std::string_view kInvocationNotPrepared = "connector_codex_invocation_not_prepared";

inline constexpr std::size_t kMaxPreparedInvocations = 128;

// {"tenant","user","device","session","model","funding"}: the turn's tenant_id, user_id,
// device_id, execution_session_id, requested_model_identifier and funding_source as
// they are (null when absent). Compared as JSON values, never stored or sent.
using CodexRequestBinding = Json;
CodexRequestBinding codex_request_binding(const Json& turn);
CodexRequestBinding codex_runtime_binding(const Json& turn);

// One customer-runtime sidecar session; its fields only under `mutex`.
struct CodexSession {
  std::mutex mutex;
  std::unique_ptr<CodexSidecarProcess> process;
  std::vector<std::string> prepared_invocation_ids;  // in order, no duplicates, at most 128
  std::optional<CodexRequestBinding> binding;
  bool closed = false;
  bool cleanup_unconfirmed = false;

  // Back to the state of a new session (the process is the caller's to discard).
  void reset();
};

using SessionHandle = std::shared_ptr<CodexSession>;

struct CodexSessionEntry {
  std::string invocation_id;
  std::string role;
  SessionHandle session;
};

struct CodexRuntimeState {
  std::vector<CodexSessionEntry> registry;  // at most one "owner" and one other role
  std::optional<std::string> case_id;
  std::optional<CodexRequestBinding> runtime_binding;
  bool cleanup_unconfirmed = false;  // once set, stays set until the process ends
  bool home_prepared = false;
};

// The locks and state of one runtime; the process has one (codex_runtime()), tests
// make their own.
struct CodexRuntime {
  std::mutex operation_lock;  // guards no data: a clean-up and a prepare never overlap
  std::mutex state_mutex;
  CodexRuntimeState state;  // only under state_mutex
};

CodexRuntime& codex_runtime();

// Waits, without a time limit, for one of the runtime's mutexes; never fails.
std::unique_lock<std::mutex> lock_codex_runtime(std::mutex& mutex);

// The operations below take the state already locked by the caller.

struct SessionSelection {
  SessionHandle session;
  std::vector<SessionHandle> close_list;  // set aside, to be closed by the caller in order
};

// The session of the turn being prepared, and the sessions it sets aside.
Result<SessionSelection> select_codex_session(CodexRuntimeState& state, const Json& turn);
// The registered session of the turn's invocation_id.
Result<SessionHandle> find_prepared_session(const CodexRuntimeState& state, const Json& turn);
Status check_runtime_binding(const CodexRuntimeState& state, const Json& turn);
// True when a live customer runtime exists (the registry is not empty).
Result<bool> check_session_model_binding(const CodexRuntimeState& state, std::string_view model);
// Removes every entry with this invocation_id; the sessions are not closed.
void remove_session_entry(CodexRuntimeState& state, std::string_view invocation_id);

// The checks of a locked session against a turn: unconfirmed clean-up, closed, then the
// caller's contract check of the turn, then the session binding.
using TurnContractCheck = std::function<Status(const Json& turn)>;
Status check_codex_session_binding(const CodexSession& session, const Json& turn,
                                   const TurnContractCheck& contract_check);

// Room for the turn's invocation in the session's prepared list: an id already there
// always fits; a new one does not when the list holds 128 ("connector_codex_runtime_capacity").
Status check_prepared_capacity(const CodexSession& session, std::string_view invocation_id);
// Appends the id after the sidecar accepted "prepare" for it, unless it is there already.
void note_prepared_invocation(CodexSession& session, std::string_view invocation_id);

// A failed exchange: the session is closed and the sidecar's standard input with it.
// The process keeps running until the session is closed in order.
void mark_session_failed(CodexSession& session);

}  // namespace norva::codex
