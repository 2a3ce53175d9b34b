#pragma once
// The encrypted turn journal on disk. One scope per connector kind and identity, each
// with its own folder under the local data folder and its own 32-byte key in the
// credential store; one entry per turn (invocation and idempotency key), with at most
// three phase files, "started", "completed" and "retired". A phase file is written
// once: temporary file, flush, hard link to its final name (never replacing one), and a
// flush of the folder, so that a "started" file is on disk before the provider call.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::customer {

using json::Json;

inline constexpr std::string_view kJournalIoFailed = "connector_journal_io_failed";
inline constexpr std::string_view kJournalConflict = "connector_journal_conflict";
inline constexpr std::string_view kJournalKeyMissing = "connector_journal_key_missing";
inline constexpr std::string_view kJournalAuthenticationFailed = "connector_journal_authentication_failed";
inline constexpr std::string_view kJournalBindingMismatch = "connector_journal_binding_mismatch";
inline constexpr std::string_view kCredentialStoreUnavailable = "credential_store_unavailable";

inline constexpr std::string_view kJournalFolderName = "customer-turn-receipts-v1";
inline constexpr std::string_view kJournalKeyAccountPrefix = "customer-turn-journal-v1:";
inline constexpr std::size_t kMaxPhaseFileBytes = 2'101'248;
inline constexpr std::size_t kPhaseFileOverhead = 31;  // "CJ1", nonce, tag
inline constexpr std::size_t kMaxPhasePlaintextBytes = kMaxPhaseFileBytes - kPhaseFileOverhead;

inline constexpr std::string_view kPhaseStarted = "started";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseRetired = "retired";

struct CustomerJournalEntry {
  std::filesystem::path scope_folder;
  crypto::Key32 key;
  std::string entry_id;
  std::string request_sha256;
};

// The plaintext of a phase file.
struct JournalRecord {
  std::string phase;
  std::string request_sha256;
  Json reply;  // null when absent
};

// "NORVA/customer-turn-receipts-v1" under the local data folder; none when unknown.
std::optional<std::filesystem::path> journal_root();

std::string lowercase_identity_field(const Json& turn, std::string_view name);
Result<std::string> journal_scope_digest(std::string_view kind, const Json& turn);
Result<CustomerJournalEntry> derive_journal_entry(const std::filesystem::path& root, const crypto::Key32& key,
                                                  std::string_view kind, const Json& turn);
// Checks the turn, then reads (or, for a scope never used, makes) the key and derives
// the entry, under the credential lock.
Result<CustomerJournalEntry> open_customer_journal(std::string_view kind, const Json& turn);

Status write_journal_phase(const CustomerJournalEntry& entry, std::string_view phase, const Json& reply);
Result<std::optional<JournalRecord>> read_journal_phase(const CustomerJournalEntry& entry, std::string_view phase);

// The final name of a phase file of the entry ("<entry id>.<phase>").
std::filesystem::path phase_path(const CustomerJournalEntry& entry, std::string_view phase);

// A 32-byte key kept as the bytes of one credential account; the caller holds the
// credential lock. Absent: made from the random source and stored when `may_create`
// answers create, else `absent_code`. Another length: "connector_journal_invalid".
enum class KeyCreation { create, refuse };
Result<crypto::Key32> stored_key(std::string_view account, const std::function<Result<KeyCreation>()>& may_create,
                                 std::string_view absent_code);

}  // namespace norva::customer
