/*
 * Works out the state of a customer journal entry from its phase files and moves the entry through
 * fresh, started, completed and retired. journal_entry_state reads the retired phase first, then
 * the started and completed phases, and each turn operation begins from its answer.
 * mark_turn_started, mark_turn_completed and retire_turn write the next phase only when the
 * current state allows it. ensure_turn_fresh and recover_turn_reply turn the states into the
 * callers' codes. Retirement writes its phase before it deletes the entry's other files, so a
 * clean-up that is cut short still leaves a readable entry.
 */
#include "customer_journal/journal_states.hpp"

#include "customer_journal/json_values.hpp"
#include "customer_journal/typed_canonical.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace norva::customer {
namespace {

using Kind = JournalEntryState::Kind;

bool is_checksum(const Json& v) { return v.is_string() && digest::is_lower_hex(v.get_ref<const std::string&>(), 64); }

// Names that retirement removes: the entry's started and completed files and what is
// left of their temporary files (the journal's own form, and the ".tmp" sibling that the
// shared once-writer uses).
bool is_leftover_of_entry(std::string_view name, const std::string& id) {
  // For entry id X and phase P, this matches "X.P" itself and any name ending in ".tmp" that
  // starts with ".X.P." or "X.P.".
  for (std::string_view phase : {kPhaseStarted, kPhaseCompleted}) {
    const std::string final_name = id + "." + std::string(phase);
    if (name == final_name) return true;
    if (!name.ends_with(".tmp")) continue;
    if (name.starts_with("." + final_name + ".")) return true;
    if (name.starts_with(final_name + ".")) return true;
  }
  return false;
}

}  // namespace

Json retirement_to_json(const Retirement& retirement) {
  Json out = Json::object();
  // A retirement without a checksum writes an explicit null, so the member is always present;
  // journal_entry_state accepts only an object with exactly this one member.
  out["response_checksum_sha256"] =
      retirement.response_checksum_sha256 ? Json(*retirement.response_checksum_sha256) : Json(nullptr);
  return out;
}

Result<JournalEntryState> journal_entry_state(const CustomerJournalEntry& entry) {
  if (!digest::is_lower_hex(entry.entry_id, 64) || !digest::is_lower_hex(entry.request_sha256, 64)) {
    return fail(kJournalInvalid);
  }
  // Retired is checked first and wins whatever started or completed files remain, because
  // retirement can leave them behind until its clean-up has finished.
  auto retired = read_journal_phase(entry, kPhaseRetired);
  if (!retired) return fail(retired.error());
  if (*retired) {
    const Json& reply = (*retired)->reply;
    if (!reply.is_object() || reply.size() != 1 || !reply.contains("response_checksum_sha256")) {
      return fail(kJournalInvalid);
    }
    const Json& checksum = reply["response_checksum_sha256"];
    JournalEntryState state{Kind::retired, {}, {}};
    if (checksum.is_null()) return state;
    if (!is_checksum(checksum)) return fail(kJournalInvalid);
    state.checksum = checksum.get<std::string>();
    return state;
  }
  auto started = read_journal_phase(entry, kPhaseStarted);
  if (!started) return fail(started.error());
  auto completed = read_journal_phase(entry, kPhaseCompleted);
  if (!completed) return fail(completed.error());
  if (!*started) {
    // mark_turn_completed writes only from the started state, so a completed file without a
    // started one reads as invalid.
    if (*completed) return fail(kJournalInvalid);
    return JournalEntryState{Kind::fresh, {}, {}};
  }
  // Started without completed means the provider's answer is unknown, so callers report an
  // uncertain outcome.
  if (!*completed) return JournalEntryState{Kind::started, {}, {}};
  return JournalEntryState{Kind::completed, std::move((*completed)->reply), {}};
}

Status ensure_turn_fresh(const CustomerJournalEntry& entry) {
  auto state = journal_entry_state(entry);
  if (!state) return fail(state.error());
  switch (state->kind) {
    case Kind::fresh:
      return {};
    case Kind::started:
      return fail(kProviderOutcomeUncertain);
    case Kind::completed:
      return fail(kProviderResponseRecorded);
    case Kind::retired:
      return fail(kTurnRetired);
  }
  // Reached only if kind holds a value outside the four cases.
  return fail(kJournalInvalid);
}

Result<std::optional<connectors::ProviderReply>> recover_turn_reply(const CustomerJournalEntry& entry) {
  auto state = journal_entry_state(entry);
  if (!state) return fail(state.error());
  switch (state->kind) {
    case Kind::fresh:
      return std::optional<connectors::ProviderReply>();
    case Kind::started:
      return fail(kProviderOutcomeUncertain);
    case Kind::retired:
      return fail(kTurnRetired);
    case Kind::completed: {
      // A completed reply that does not read as a ProviderReply is treated as a damaged journal.
      auto reply = connectors::read_provider_reply_value(std::move(state->reply));
      if (!reply) return fail(kJournalInvalid);
      return std::optional<connectors::ProviderReply>(std::move(*reply));
    }
  }
  return fail(kJournalInvalid);
}

Status mark_turn_started(const CustomerJournalEntry& entry) {
  auto state = journal_entry_state(entry);
  if (!state) return fail(state.error());
  // Completed and retired also answer "uncertain" here, unlike ensure_turn_fresh, which tells the
  // states apart.
  if (state->kind != Kind::fresh) return fail(kProviderOutcomeUncertain);
  return write_journal_phase(entry, kPhaseStarted, Json(nullptr));
}

Status mark_turn_completed(const CustomerJournalEntry& entry, const Json& reply) {
  if (!reply.is_object()) return fail(kJournalInvalid);
  auto state = journal_entry_state(entry);
  if (!state) return fail(state.error());
  switch (state->kind) {
    case Kind::started: {
      auto written = write_journal_phase(entry, kPhaseCompleted, reply);
      if (written) return {};
      // Only a conflict is examined further; any other write error is returned unchanged.
      if (written.error() != kJournalConflict) return written;
      // Another writer got there first: fine when it recorded this very reply.
      auto again = journal_entry_state(entry);
      if (!again) return fail(again.error());
      // An equal completed record written by another writer counts as success, so two writers that
      // recorded the same reply both succeed.
      if (journal_records_equal(*again, JournalEntryState{Kind::completed, reply, {}})) return {};
      return fail(kJournalConflict);
    }
    case Kind::completed:
      // Repeating a completion with an equal reply succeeds; a different reply is a conflict.
      if (json_equal(state->reply, reply)) return {};
      return fail(kJournalConflict);
    case Kind::fresh:
    case Kind::retired:
      return fail(kJournalConflict);
  }
  return fail(kJournalInvalid);
}

Result<Retirement> retire_turn(const CustomerJournalEntry& entry, const std::optional<std::string>& expected) {
  if (expected && !digest::is_lower_hex(*expected, 64)) return fail(kJournalInvalid);
  auto state = journal_entry_state(entry);
  if (!state) return fail(state.error());
  std::optional<std::string> checksum;
  // The checksum comes from the completed reply's "content", or is reused from an earlier
  // retirement. Fresh and started entries have none, so any expected checksum fails against them
  // with a mismatch.
  if (state->kind == Kind::completed) {
    if (!state->reply.is_object() || !state->reply.contains("content")) return fail(kJournalInvalid);
    auto sum = response_checksum(state->reply["content"]);
    if (!sum) return fail(sum.error());
    checksum = std::move(*sum);
  } else if (state->kind == Kind::retired) {
    checksum = state->checksum;
  }
  if (expected && (!checksum || *checksum != *expected)) return fail(kDeliveryChecksumMismatch);
  const Retirement retirement{checksum};
  // An entry that is already retired is not rewritten, so retiring it again only reruns the
  // clean-up.
  if (state->kind != Kind::retired) {
    NORVA_TRY(write_journal_phase(entry, kPhaseRetired, retirement_to_json(retirement)));
  }
  // The "retired" file is in place, so the entry already reads as RETIRED; a clean-up
  // cut short here is finished by the next retirement.
  auto listing = files::list_directory(entry.scope_folder);
  if (!listing) return fail(kJournalIoFailed);
  for (const auto& item : *listing) {
    // Names that are not valid UTF-8 are skipped. A file that is already gone counts as removed.
    if (!text::is_valid_utf8(item.name) || !is_leftover_of_entry(item.name, entry.entry_id)) continue;
    auto removed = files::remove_file(entry.scope_folder / item.name);
    if (!removed && removed.error() != files::FileError::not_found) return fail(kJournalIoFailed);
  }
  return retirement;
}

// Compares only the data each kind carries; fresh and started match on kind alone.
bool journal_records_equal(const JournalEntryState& a, const JournalEntryState& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Kind::completed) return json_equal(a.reply, b.reply);
  if (a.kind == Kind::retired) return a.checksum == b.checksum;
  return true;
}

}  // namespace norva::customer
