#pragma once
// The state of one turn in the journal, derived from its phase files ("retired" first),
// and the operations that query and advance it. A turn is marked started before the
// provider is called, its reply recorded before it is handed out, and retired once
// delivered; RETIRED is final.
#include <optional>
#include <string>

#include "connector_records/connector_records.hpp"
#include "customer_journal/journal_store.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::customer {

inline constexpr std::string_view kProviderOutcomeUncertain = "connector_provider_outcome_uncertain";
// A STARTED entry whose provider call still runs in this process: asked again once it ends.
inline constexpr std::string_view kProviderCallInProgress = "connector_provider_call_in_progress";
inline constexpr std::string_view kProviderResponseRecorded = "connector_provider_response_recorded";
inline constexpr std::string_view kTurnRetired = "connector_turn_retired";
inline constexpr std::string_view kDeliveryChecksumMismatch = "connector_delivery_checksum_mismatch";

struct JournalEntryState {
  enum class Kind { fresh, started, completed, retired };
  Kind kind = Kind::fresh;
  Json reply;                           // COMPLETED: the stored ProviderReply object
  std::optional<std::string> checksum;  // RETIRED: the response checksum, if any
};

// {"response_checksum_sha256": text or null}
struct Retirement {
  std::optional<std::string> response_checksum_sha256;
};
Json retirement_to_json(const Retirement& retirement);

Result<JournalEntryState> journal_entry_state(const CustomerJournalEntry& entry);
Status ensure_turn_fresh(const CustomerJournalEntry& entry);
Result<std::optional<connectors::ProviderReply>> recover_turn_reply(const CustomerJournalEntry& entry);
Status mark_turn_started(const CustomerJournalEntry& entry);
Status mark_turn_completed(const CustomerJournalEntry& entry, const Json& reply);
Result<Retirement> retire_turn(const CustomerJournalEntry& entry, const std::optional<std::string>& expected);
bool journal_records_equal(const JournalEntryState& a, const JournalEntryState& b);

}  // namespace norva::customer
