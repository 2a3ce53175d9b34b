/*
 * Keeps each turn's journal as encrypted phase files on disk, and opens the journal for a turn.
 * open_customer_journal checks the turn and takes the credential lock. It then loads the scope's
 * key through stored_key, or creates one only when the scope folder is not yet on disk.
 * derive_journal_entry then computes the scope digest, the entry id and the request digest, and
 * makes the scope folder. write_journal_phase and read_journal_phase work on that entry: a phase
 * file is "CJ1", a random nonce and the AES-256-GCM sealed record, and reading checks the
 * decrypted phase and request digest against the entry.
 */
#include "customer_journal/journal_store.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <exception>
#include <mutex>

#include "credentials/credential_store.hpp"
#include "customer_journal/json_values.hpp"
#include "customer_journal/turn_contract.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace norva::customer {
namespace {

// Leads every phase file; read_journal_phase rejects any file that does not start with it before
// decrypting.
constexpr std::string_view kMagic = "CJ1";
constexpr std::string_view kAadPrefix = "norva-customer-journal-v1/";

// Binds a sealed file to its entry id and phase, e.g. "norva-customer-journal-v1/<entry
// id>/started". A "started" file renamed to "<id>.completed", or moved to another entry, then
// fails authentication rather than being read as the wrong record.
std::string associated_data(const CustomerJournalEntry& entry, std::string_view phase) {
  std::string aad(kAadPrefix);
  aad.append(entry.entry_id).push_back('/');
  aad.append(phase);
  return aad;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The decrypted record must be an object with exactly a string "phase", a string "request_sha256"
// and optionally "reply". An unknown key, or a known key of the wrong type, falls to the else
// branch and makes the whole record invalid. A missing "reply" leaves the record's reply null.
Result<JournalRecord> parse_record(std::string_view plaintext) {
  auto value = json::read_strict(plaintext, json::kMaxDepth);
  if (!value || !value->is_object()) return fail(kJournalInvalid);
  JournalRecord record;
  bool has_phase = false, has_request = false;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (it.key() == "phase" && it.value().is_string()) {
      record.phase = it.value().get<std::string>();
      has_phase = true;
    } else if (it.key() == "request_sha256" && it.value().is_string()) {
      record.request_sha256 = it.value().get<std::string>();
      has_request = true;
    } else if (it.key() == "reply") {
      record.reply = std::move(it.value());
    } else {
      return fail(kJournalInvalid);
    }
  }
  if (!has_phase || !has_request) return fail(kJournalInvalid);
  return record;
}

}  // namespace

// When the local data folder is unknown, open_customer_journal reports an I/O failure.
std::optional<std::filesystem::path> journal_root() {
  auto local = folders::local_app_data();
  if (!local) return std::nullopt;
  return *local / "NORVA" / std::string(kJournalFolderName);
}

std::filesystem::path phase_path(const CustomerJournalEntry& entry, std::string_view phase) {
  return entry.scope_folder / (entry.entry_id + "." + std::string(phase));
}

// Upper case is folded for ASCII letters only, so a UUID sent as "ABC…" and as "abc…" gives the
// same scope and entry. A member that is missing or not a string gives "".
std::string lowercase_identity_field(const Json& turn, std::string_view name) {
  const Json& value = member_or_null(turn, name);
  std::string text = value.is_string() ? value.get<std::string>() : std::string();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The turn is fully validated first, so an invalid turn never yields a scope, and so never yields
// a folder or a key. The digest covers the kind and the four lower-cased identity fields only, so
// every invocation of one session and connector kind shares a scope.
Result<std::string> journal_scope_digest(std::string_view kind, const Json& turn) {
  NORVA_TRY(validate_customer_turn(kind, turn));
  Json identity = Json::array();
  for (auto name : {"tenant_id", "user_id", "device_id", "execution_session_id"}) {
    identity.push_back(lowercase_identity_field(turn, name));
  }
  return json_sha256_hex(Json::array({"norva-customer-journal-scope-v1", std::string(kind), std::move(identity)}));
}

// The key bytes are copied only when their length is exactly the key's size; a stored value of any
// other length is reported as an invalid journal and is never overwritten. Read errors other than
// "absent" stop here, before may_create is asked.
Result<crypto::Key32> stored_key(std::string_view account, const std::function<Result<KeyCreation>()>& may_create,
                                 std::string_view absent_code) {
  auto entry = credentials::credential_entry(account);
  if (!entry) return fail(entry.error());
  auto stored = entry->read_bytes();
  crypto::Key32 key;
  if (stored) {
    if (stored->size() != key.size()) return fail(kJournalInvalid);
    std::copy(stored->begin(), stored->end(), key.data());
    return key;
  }
  if (stored.error() != platform::StoreError::absent) return fail(kCredentialStoreUnavailable);
  auto decision = may_create();
  if (!decision) return fail(decision.error());
  if (*decision == KeyCreation::refuse) return fail(absent_code);
  // A failing random source makes no key at all, never a weaker one.
  if (!crypto::random_bytes(key.span())) return fail(kCredentialStoreUnavailable);
  if (!entry->write_bytes(key.span())) return fail(kCredentialStoreUnavailable);
  return key;
}

Result<CustomerJournalEntry> derive_journal_entry(const std::filesystem::path& root, const crypto::Key32& key,
                                                  std::string_view kind, const Json& turn) {
  auto scope = journal_scope_digest(kind, turn);
  if (!scope) return fail(scope.error());
  // The entry id adds the lower-cased invocation id and the idempotency key, taken as is, to the
  // scope. A repeat of the same invocation with the same key therefore finds the same phase files.
  auto entry_id = json_sha256_hex(
      Json::array({"norva-customer-turn-receipt-v1", *scope, lowercase_identity_field(turn, "invocation_id"),
                   member_or_null(turn, "idempotency_key")}));
  if (!entry_id) return fail(entry_id.error());
  const auto folder = root / *scope;
  // Every folder that holds the scope folder, from "NORVA" down, is in its parent on
  // disk before the command answers, whoever made it (start-up makes "NORVA"), so that a
  // power loss cannot take the scope folder, and the phase files written in it, away
  // while its key stays: the turn would then look fresh. The user's data folder is
  // opened to hold "NORVA"; the folders above it are the user's and left alone.
  if (!files::create_directories_flushed(folder, root.parent_path())) return fail(kJournalIoFailed);
  // lstat does not follow links, so a scope path that is a symbolic link, or any non-directory, is
  // refused as invalid.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(kJournalIoFailed);
  if (!S_ISDIR(st.st_mode)) return fail(kJournalInvalid);
  // The request digest covers the kind and the whole turn. A turn reusing an entry id with a
  // different body then reads back as a binding mismatch, not as its own record.
  auto request = json_sha256_hex(Json::array({std::string(kind), turn}));
  if (!request) return fail(request.error());
  return CustomerJournalEntry{folder, key, std::move(*entry_id), std::move(*request)};
}

Result<CustomerJournalEntry> open_customer_journal(std::string_view kind, const Json& turn) {
  auto scope = journal_scope_digest(kind, turn);
  if (!scope) return fail(scope.error());
  auto root = journal_root();
  if (!root) return fail(kJournalIoFailed);
  auto guard = credentials::lock_credential_store();
  if (!guard) return fail(guard.error());
  const auto folder = *root / *scope;
  // A new key only while the scope folder is absent: an existing journal is never
  // re-keyed, so its files never sit under a key that cannot open them.
  auto key = stored_key(
      std::string(kJournalKeyAccountPrefix) + *scope,
      [&]() -> Result<KeyCreation> {
        struct stat st {};
        // The folder exists but its key does not: refusing here keeps old phase files from being
        // judged under a new key. Only ENOENT, meaning no journal yet, permits creation; any other
        // lstat error is an I/O failure.
        if (::lstat(folder.c_str(), &st) == 0) return fail(kJournalKeyMissing);
        if (errno == ENOENT) return KeyCreation::create;
        return fail(kJournalIoFailed);
      },
      kJournalKeyMissing);
  if (!key) return fail(key.error());
  return derive_journal_entry(*root, *key, kind, turn);
}

// Builds the record with reply keys sorted. It refuses a record larger than
// kMaxPhasePlaintextBytes, so the sealed file stays within the size the reader accepts. It wipes
// the plaintext once sealed.
Status write_journal_phase(const CustomerJournalEntry& entry, std::string_view phase, const Json& reply) {
  std::optional<std::string> plaintext;
  try {
    Json record = Json::object();
    record["phase"] = std::string(phase);
    record["request_sha256"] = entry.request_sha256;
    record["reply"] = json::sorted_keys(reply);
    plaintext = json::write_compact(record);
  } catch (const std::exception&) {
    return fail(kJournalInvalid);
  }
  if (plaintext->size() > kMaxPhasePlaintextBytes) return fail(kJournalInvalid);
  std::array<std::uint8_t, crypto::kGcmNonceSize> nonce{};
  if (!crypto::random_bytes(nonce)) return fail(kJournalInvalid);
  const std::string aad = associated_data(entry, phase);
  auto sealed = crypto::aes256_gcm_seal(entry.key.span(), nonce, bytes_of(aad), bytes_of(*plaintext));
  crypto::wipe(*plaintext);
  if (!sealed) return fail(kJournalInvalid);
  std::string file(kMagic);
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  file.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  // Writers in this process take turns, so two writers of one phase never share a
  // temporary file whatever name the once-writer gives it; the link still decides
  // which of them wins, and other processes are kept out by the instance lock.
  static std::mutex writers;
  files::FileStatus written;
  {
    std::lock_guard lock(writers);
    written = files::write_once(phase_path(entry, phase), file);
  }
  // An existing file of that phase is reported as a conflict, which the callers can tell apart
  // from I/O failure.
  if (!written) return fail(written.error() == files::FileError::exists ? kJournalConflict : kJournalIoFailed);
  return {};
}

Result<std::optional<JournalRecord>> read_journal_phase(const CustomerJournalEntry& entry, std::string_view phase) {
  const auto path = phase_path(entry, phase);
  struct stat st {};
  // A missing phase file is not an error; it yields an empty optional, meaning the phase has not
  // been reached.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<JournalRecord>();
    return fail(kJournalIoFailed);
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxPhaseFileBytes) return fail(kJournalInvalid);
  // Opening without following links rechecks the file type, in case the path changed after the
  // lstat above.
  auto fd = files::open_regular_nofollow(path);
  if (!fd) {
    const auto e = fd.error();
    return fail(e == files::FileError::is_link || e == files::FileError::is_directory ||
                        e == files::FileError::not_regular
                    ? kJournalInvalid
                    : kJournalIoFailed);
  }
  // Bounded while read: a file that grew after the size check is caught here.
  auto bytes = files::read_bounded(fd->get(), kMaxPhaseFileBytes);
  if (!bytes) return fail(bytes.error() == files::FileError::too_large ? kJournalInvalid : kJournalIoFailed);
  if (bytes->size() < kPhaseFileOverhead || !bytes->starts_with(kMagic)) return fail(kJournalInvalid);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes->data());
  std::span<const std::uint8_t, crypto::kGcmNonceSize> nonce(raw + kMagic.size(), crypto::kGcmNonceSize);
  const std::string aad = associated_data(entry, phase);
  auto plaintext = crypto::aes256_gcm_open(entry.key.span(), nonce, bytes_of(aad),
                                           std::span<const std::uint8_t>(raw + 15, bytes->size() - 15));
  if (!plaintext) return fail(kJournalAuthenticationFailed);
  auto record = parse_record(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!record) return fail(record.error());
  // The phase is checked inside the plaintext as well as through the associated data. A phase file
  // from another request with the same entry id is caught here.
  if (record->phase != phase || record->request_sha256 != entry.request_sha256) return fail(kJournalBindingMismatch);
  // A "started" record must carry no reply and a "completed" one must carry an object; "retired"
  // replies are not shape-checked here.
  if (phase == kPhaseStarted && !record->reply.is_null()) return fail(kJournalInvalid);
  if (phase == kPhaseCompleted && !record->reply.is_object()) return fail(kJournalInvalid);
  return std::optional<JournalRecord>(std::move(*record));
}

}  // namespace norva::customer
