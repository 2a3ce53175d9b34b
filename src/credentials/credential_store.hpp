#pragma once
// The door to the per-user credential store: one process-wide lock that poisons when a
// holder unwinds, the handle of one stored entry, the credential-name policy, the text
// read used by the connectors, and the three credential commands of the web UI.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/credential_backend.hpp"
#include "platform/crypto.hpp"
#include "platform/error.hpp"

namespace norva::credentials {

inline constexpr std::string_view kServiceName = "norva-desktop";
inline constexpr std::string_view kOpenaiKeyName = "openai-api-key";
inline constexpr std::string_view kOpenaiKeyAccount = "norva.openai_api_key";
inline constexpr std::string_view kAuthPrefix = "supabase-auth:";

// Holding one of these is holding the credential lock; dropping it releases the lock.
// The lock is the process's own, and inside it the store's lock across processes, so
// that no other process of the user that reaches the same store (another instance with
// other data folders, a command host) runs a read-modify-write in between.
// A holder that ends by unwinding (an exception passing through the guard) poisons the
// lock for the rest of the process. Move-only; not re-entrant.
class CredentialLockGuard {
 public:
  CredentialLockGuard(CredentialLockGuard&& other) noexcept;
  CredentialLockGuard& operator=(CredentialLockGuard&&) = delete;
  CredentialLockGuard(const CredentialLockGuard&) = delete;
  CredentialLockGuard& operator=(const CredentialLockGuard&) = delete;
  ~CredentialLockGuard();

 private:
  friend Result<CredentialLockGuard> lock_credential_store();
  CredentialLockGuard(int uncaught_at_entry, files::ExclusiveFileLock store_lock) noexcept;
  bool owns_ = false;
  int uncaught_at_entry_ = 0;
  files::ExclusiveFileLock store_lock_;
};

// Takes the credential lock, blocking while another thread or process holds it. Fails
// with "credential_store_unavailable" when the lock is poisoned or the store's lock
// cannot be taken (the lock is then left free).
Result<CredentialLockGuard> lock_credential_store();

// Handle of one stored entry (service "norva-desktop", the given account). Each
// operation answers ok or a StoreError (absent, unknown, failure); callers hold the
// credential lock while they use it and map the outcomes to their own codes.
class CredentialEntry {
 public:
  const std::string& account() const { return account_; }

  platform::StoreResult<std::string> read_text() const;
  platform::StoreStatus write_text(std::string_view value) const;
  platform::StoreResult<crypto::SecretBytes> read_bytes() const;
  platform::StoreStatus write_bytes(std::span<const std::uint8_t> value) const;
  platform::StoreStatus remove() const;

 private:
  friend Result<CredentialEntry> credential_entry(std::string_view account);
  explicit CredentialEntry(std::string account) : account_(std::move(account)) {}
  std::string account_;
};

// Reads several byte entries together (the store may answer them in one exchange); one
// outcome per entry, the same as each entry's read_bytes would give.
std::vector<platform::StoreResult<crypto::SecretBytes>> read_bytes_of(std::span<const CredentialEntry> entries);
// Deletes the entries of several accounts together (one access to the store); one
// outcome per account, as deleting them one by one would give. An account whose entry
// cannot be formed is a failure.
std::vector<platform::StoreStatus> remove_entries(std::span<const std::string> accounts);

// Forms the handle of an entry; no name policy, nothing read or written. Fails with
// "credential_store_unavailable" when the store cannot address such an entry.
Result<CredentialEntry> credential_entry(std::string_view account);

// "openai-api-key" -> "norva.openai_api_key"; "supabase-auth:" + 1..200 of
// [A-Za-z0-9._-] -> itself; else "credential_name_forbidden".
Result<std::string> map_credential_name(std::string_view name);

// The text stored under a credential name, or none when absent. Takes the lock itself,
// so it must not be called while the caller holds it. Failures:
// "credential_store_unavailable", "credential_name_forbidden".
Result<std::optional<std::string>> read_stored_secret(std::string_view name);

// Deletes the entry of an account; absent counts as success. Takes no lock: the caller
// holds it. Failure: "credential_store_unavailable".
Status delete_credential_entry(std::string_view account);

// The web UI's commands.
Result<std::optional<std::string>> credential_get(std::string_view name);
Status credential_set(std::string_view name, std::string_view value);
Status credential_delete(std::string_view name);

// Test seam: clears the poisoned flag so one test program can exercise poisoning and
// still run later cases. Never called by the program.
void reset_credential_lock_for_testing();
bool credential_lock_poisoned();

}  // namespace norva::credentials
