#include "customer_turn/turn_commands.hpp"

#include <map>
#include <mutex>

#include "connectors/connector_permit.hpp"
#include "connectors/provider_key.hpp"
#include "customer_journal/journal_states.hpp"
#include "customer_journal/journal_store.hpp"
#include "customer_journal/turn_contract.hpp"
#include "customer_turn/codex_turn.hpp"
#include "customer_turn/responses_call.hpp"
#include "platform/crypto.hpp"

namespace norva::customer {
namespace {

// The turns whose provider call runs in this process right now, by journal entry. A
// STARTED entry among them has an outcome still to come, not an uncertain one: the page
// that asked for the call may have gone (its web process ended and the page was loaded
// again) while the call goes on here, and its reply is recorded once it arrives.
class RunningTurns {
 public:
  class Guard {
   public:
    Guard(RunningTurns& turns, std::string key) : turns_(turns), key_(std::move(key)) {
      std::lock_guard lock(turns_.mutex_);
      ++turns_.running_[key_];
    }
    ~Guard() {
      std::lock_guard lock(turns_.mutex_);
      auto it = turns_.running_.find(key_);
      if (--it->second == 0) turns_.running_.erase(it);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RunningTurns& turns_;
    std::string key_;
  };

  static std::string key_of(const CustomerJournalEntry& entry) {
    return (entry.scope_folder / entry.entry_id).string();
  }

  bool running(const CustomerJournalEntry& entry) const {
    std::lock_guard lock(mutex_);
    return running_.contains(key_of(entry));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> running_;  // key -> invocations under way (overlapping ones count)
};

RunningTurns& running_turns() {
  static RunningTurns turns;
  return turns;
}

// A journal query of a turn that answers "connector_provider_outcome_uncertain" for a
// STARTED entry. While the entry's call runs in this process, the answer is
// "connector_provider_call_in_progress" instead: the caller waits and asks again. When
// the call is not (or no longer) running, the entry is read once more, since a call that
// ended between the two looks was recorded (or failed) before it stopped counting.
template <class Query>
auto unless_running(const CustomerJournalEntry& entry, Query query) -> decltype(query()) {
  auto answer = query();
  if (answer || answer.error().view() != kProviderOutcomeUncertain) return answer;
  if (running_turns().running(entry)) return fail(kProviderCallInProgress);
  return query();
}

Result<connectors::ConnectorPermit> try_permit() {
  auto permit = connectors::try_acquire_turn_permit();
  if (!permit) return fail(connectors::kRuntimeBusy);
  return std::move(*permit);
}

Result<connectors::ProviderReply> call_openai(const Json& turn) {
  NORVA_TRY(validate_turn_contract(turn));
  auto key = connectors::read_provider_key();
  if (!key) return fail(key.error());
  auto reply = responses_call(turn, *key);
  crypto::wipe(*key);
  return reply;
}

// The common frame of the journal commands: one permit without waiting, the turn
// checked when the command asks for it, then its journal entry, held for the body.
template <class Body>
Result<Json> with_journal_entry(std::string_view kind, const Json& turn, bool validate_first, Body body) {
  auto permit = try_permit();
  if (!permit) return fail(permit.error());
  if (validate_first) NORVA_TRY(validate_customer_turn(kind, turn));
  auto entry = open_customer_journal(kind, turn);
  if (!entry) return fail(entry.error());
  return body(*entry);
}

}  // namespace

Result<Json> validate_customer_turn_command(std::string_view kind, const Json& turn) {
  NORVA_TRY(validate_customer_turn(kind, turn));
  return Json(nullptr);
}

Result<Json> prepare_customer_turn(std::string_view kind, const Json& turn) {
  auto permit = try_permit();
  if (!permit) return fail(permit.error());
  NORVA_TRY(validate_customer_turn(kind, turn));
  {
    auto entry = open_customer_journal(kind, turn);
    if (!entry) return fail(entry.error());
    auto recorded = unless_running(*entry, [&] { return recover_turn_reply(*entry); });
    if (!recorded) return fail(recorded.error());
    // A recorded reply is left for invoke to hand out; nothing else to ready.
    if (*recorded) return Json(nullptr);
  }
  if (kind == "openai_api") {
    NORVA_TRY(connectors::require_provider_key());
  } else {
    NORVA_TRY(prepare_codex_turn(turn));
  }
  return Json(nullptr);
}

Result<Json> invoke_customer_turn(std::string_view kind, const Json& turn) {
  return with_journal_entry(kind, turn, true, [&](CustomerJournalEntry& entry) -> Result<Json> {
    auto recorded = unless_running(entry, [&] { return recover_turn_reply(entry); });
    if (!recorded) return fail(recorded.error());
    if (*recorded) return connectors::provider_reply_to_ordered_object(**recorded);
    // From here the turn counts as sent: a crash or any failure below leaves it STARTED,
    // and it never goes to the provider again. It counts as running until its reply is
    // recorded or the call has failed.
    RunningTurns::Guard running(running_turns(), RunningTurns::key_of(entry));
    NORVA_TRY(mark_turn_started(entry));
    auto reply = kind == "codex_subscription" ? exchange_codex_turn(turn) : call_openai(turn);
    if (!reply) return fail(reply.error());
    Json object = connectors::provider_reply_to_ordered_object(*reply);
    NORVA_TRY(mark_turn_completed(entry, object));
    return object;
  });
}

Result<Json> recover_customer_turn(std::string_view kind, const Json& turn) {
  return with_journal_entry(kind, turn, false, [](CustomerJournalEntry& entry) -> Result<Json> {
    auto recorded = unless_running(entry, [&] { return recover_turn_reply(entry); });
    if (!recorded) return fail(recorded.error());
    if (!*recorded) return Json(nullptr);
    return connectors::provider_reply_to_ordered_object(**recorded);
  });
}

Result<Json> customer_turn_retirement(std::string_view kind, const Json& turn) {
  return with_journal_entry(kind, turn, false, [](CustomerJournalEntry& entry) -> Result<Json> {
    auto state = journal_entry_state(entry);
    if (!state) return fail(state.error());
    if (state->kind != JournalEntryState::Kind::retired) return Json(nullptr);
    return retirement_to_json(Retirement{state->checksum});
  });
}

Result<Json> retire_customer_turn(std::string_view kind, const Json& turn, const std::optional<std::string>& expected) {
  return with_journal_entry(kind, turn, false, [&](CustomerJournalEntry& entry) -> Result<Json> {
    auto retirement = retire_turn(entry, expected);
    if (!retirement) return fail(retirement.error());
    return retirement_to_json(*retirement);
  });
}

Result<Json> assert_customer_turn_absent(std::string_view kind, const Json& turn) {
  return with_journal_entry(kind, turn, true, [](CustomerJournalEntry& entry) -> Result<Json> {
    NORVA_TRY(unless_running(entry, [&] { return ensure_turn_fresh(entry); }));
    return Json(nullptr);
  });
}

}  // namespace norva::customer
