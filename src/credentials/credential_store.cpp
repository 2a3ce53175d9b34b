/*
 * Guards and addresses the credential store. lock_credential_store takes a process mutex and then
 * the backend's cross-process lock, and the returned guard releases both. A guard destroyed while
 * an exception unwinds poisons the lock. CredentialEntry and the batch helpers pass every read,
 * write and removal to the platform backend under one service name. The commands map a name to an
 * account, check the value and take the lock. They then use a single text entry for the API key,
 * or the chunked two-slot storage for auth names.
 */
#include "credentials/credential_store.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include "credentials/chunked_secret.hpp"
#include "platform/text.hpp"

namespace norva::credentials {
namespace {

constexpr std::string_view kUnavailable = "credential_store_unavailable";
constexpr std::string_view kNameForbidden = "credential_name_forbidden";

constexpr std::size_t kMaxAuthSuffix = 200;
constexpr std::size_t kOpenaiKeyLimit = 512;

// The process-wide half of the credential lock. Every guard holds it together with the store's
// cross-process lock.
std::mutex g_lock;
// Set once a guard is destroyed during unwinding. While it is set, every lock_credential_store
// call fails until reset_credential_lock_for_testing clears it.
std::atomic<bool> g_poisoned{false};

// Characters allowed after kAuthPrefix: ASCII letters, digits, '-', '_' and '.'.
bool auth_suffix_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
}

bool has_auth_prefix(std::string_view name) { return name.starts_with(kAuthPrefix); }

std::vector<std::string> accounts_of(std::span<const CredentialEntry> entries) {
  std::vector<std::string> accounts;
  accounts.reserve(entries.size());
  for (const auto& entry : entries) accounts.push_back(entry.account());
  return accounts;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// ---- lock ----

CredentialLockGuard::CredentialLockGuard(int uncaught_at_entry, files::ExclusiveFileLock store_lock) noexcept
    : owns_(true), uncaught_at_entry_(uncaught_at_entry), store_lock_(std::move(store_lock)) {}

CredentialLockGuard::CredentialLockGuard(CredentialLockGuard&& other) noexcept
    : owns_(other.owns_), uncaught_at_entry_(other.uncaught_at_entry_), store_lock_(std::move(other.store_lock_)) {
  // The moved-from guard stops owning, so only one destructor unlocks. Returning a guard from
  // lock_credential_store relies on this.
  other.owns_ = false;
}

CredentialLockGuard::~CredentialLockGuard() {
  if (!owns_) return;
  // More exceptions in flight than when the lock was taken: the holder is unwinding,
  // so whatever it was changing may be half done.
  if (std::uncaught_exceptions() > uncaught_at_entry_) g_poisoned.store(true);
  // Released in the reverse order of acquisition: the cross-process lock first, then the mutex.
  store_lock_.release();
  g_lock.unlock();
}

Result<CredentialLockGuard> lock_credential_store() {
  g_lock.lock();
  // A poisoned lock refuses with unavailable and releases the mutex at once, so other threads are
  // not held waiting.
  if (g_poisoned.load()) {
    g_lock.unlock();
    return fail(kUnavailable);
  }
  // Taken inside the process's lock, so a process waits for the store's lock with one
  // thread at most.
  auto store_lock = platform::credential_backend()->lock_across_processes();
  if (!store_lock) {
    g_lock.unlock();
    return fail(kUnavailable);
  }
  // The exception count is taken now. A holder that later throws while the guard is alive is then
  // seen by the destructor.
  return CredentialLockGuard(std::uncaught_exceptions(), std::move(*store_lock));
}

void reset_credential_lock_for_testing() { g_poisoned.store(false); }
bool credential_lock_poisoned() { return g_poisoned.load(); }

// ---- entries ----

platform::StoreResult<std::string> CredentialEntry::read_text() const {
  // Each call goes to the backend under kServiceName with this entry's account.
  return platform::credential_backend()->read_text(kServiceName, account_);
}
platform::StoreStatus CredentialEntry::write_text(std::string_view value) const {
  return platform::credential_backend()->write_text(kServiceName, account_, value);
}
platform::StoreResult<crypto::SecretBytes> CredentialEntry::read_bytes() const {
  return platform::credential_backend()->read_bytes(kServiceName, account_);
}
platform::StoreStatus CredentialEntry::write_bytes(std::span<const std::uint8_t> value) const {
  return platform::credential_backend()->write_bytes(kServiceName, account_, value);
}
platform::StoreStatus CredentialEntry::remove() const {
  return platform::credential_backend()->remove(kServiceName, account_);
}

std::vector<platform::StoreResult<crypto::SecretBytes>> read_bytes_of(std::span<const CredentialEntry> entries) {
  return platform::credential_backend()->read_bytes_many(kServiceName, accounts_of(entries));
}

std::vector<platform::StoreStatus> remove_entries(std::span<const std::string> accounts) {
  std::vector<platform::StoreStatus> out(accounts.size());
  std::vector<CredentialEntry> formed;
  std::vector<std::size_t> at;
  // Statuses keep the input order. For accounts [x, y, z] where y cannot be formed: formed is [x,
  // z], at is [0, 2], and out[1] is failure.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    auto entry = credential_entry(accounts[i]);
    if (!entry) {
      out[i] = std::unexpected(platform::StoreError::failure);
      continue;
    }
    formed.push_back(std::move(*entry));
    at.push_back(i);
  }
  auto removed = platform::credential_backend()->remove_many(kServiceName, accounts_of(formed));
  for (std::size_t k = 0; k < at.size(); ++k) out[at[k]] = removed[k];
  return out;
}

Result<CredentialEntry> credential_entry(std::string_view account) {
  // An account the backend cannot form an entry for is unavailable, not forbidden. The name policy
  // belongs to map_credential_name.
  if (!platform::credential_backend()->can_form_entry(kServiceName, account)) return fail(kUnavailable);
  return CredentialEntry(std::string(account));
}

Status delete_credential_entry(std::string_view account) {
  auto entry = credential_entry(account);
  if (!entry) return fail(entry.error());
  auto removed = entry->remove();
  // An entry that is already gone counts as deleted.
  if (!removed && removed.error() != platform::StoreError::absent) return fail(kUnavailable);
  return {};
}

// ---- names ----

Result<std::string> map_credential_name(std::string_view name) {
  // The API key's name maps to its own fixed account. An auth name must be kAuthPrefix plus 1 to
  // 200 allowed characters, and it is used as its own account.
  if (name == kOpenaiKeyName) return std::string(kOpenaiKeyAccount);
  if (name.size() >= kAuthPrefix.size() && has_auth_prefix(name)) {
    std::string_view rest = name.substr(kAuthPrefix.size());
    if (!rest.empty() && rest.size() <= kMaxAuthSuffix) {
      bool ok = true;
      for (char c : rest) {
        if (!auth_suffix_char(c)) {
          ok = false;
          break;
        }
      }
      if (ok) return std::string(name);
    }
  }
  return fail(kNameForbidden);
}

Result<std::optional<std::string>> read_stored_secret(std::string_view name) {
  // The lock is taken before the name is mapped. Only one text entry is read, so chunked auth
  // values are not assembled here.
  auto guard = lock_credential_store();
  if (!guard) return fail(guard.error());
  auto account = map_credential_name(name);
  if (!account) return fail(account.error());
  auto entry = credential_entry(*account);
  if (!entry) return fail(entry.error());
  auto value = entry->read_text();
  if (!value) {
    if (value.error() == platform::StoreError::absent) return std::optional<std::string>{};
    return fail(kUnavailable);
  }
  return std::optional<std::string>(std::move(*value));
}

// ---- commands ----

Result<std::optional<std::string>> credential_get(std::string_view name) {
  // The prefix test comes first, so the API key can never be read back here.
  if (!has_auth_prefix(name)) return fail("credential_read_forbidden");
  // The name is mapped before the lock is taken, so a forbidden name never waits for the lock.
  auto account = map_credential_name(name);
  if (!account) return fail(account.error());
  auto guard = lock_credential_store();
  if (!guard) return fail(guard.error());
  auto manifest = read_chunk_manifest(*account);
  if (!manifest) return fail(manifest.error());
  if (!*manifest) return std::optional<std::string>{};
  auto bytes = read_chunked_secret(*account, **manifest);
  if (!bytes) return fail(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  // Stored bytes that are not valid UTF-8 are wiped from the copy and reported as invalid.
  if (!text::is_valid_utf8(text)) {
    crypto::wipe(text);
    return fail("credential_store_invalid");
  }
  return std::optional<std::string>(std::move(text));
}

Status credential_set(std::string_view name, std::string_view value) {
  std::size_t limit = 0;
  // Each kind has its own byte limit: 65,536 for auth names (the chunked maximum) and 512 for the
  // API key. An embedded NUL byte is refused for both.
  if (name.size() >= kAuthPrefix.size() && has_auth_prefix(name)) {
    limit = kMaxChunkedLength;
  } else if (name == kOpenaiKeyName) {
    limit = kOpenaiKeyLimit;
  } else {
    return fail(kNameForbidden);
  }
  // The value is judged before the full name policy, so a bad value is reported even
  // when the suffix is also bad.
  if (value.empty() || value.size() > limit || value.find('\0') != std::string_view::npos) {
    return fail("credential_value_invalid");
  }
  auto account = map_credential_name(name);
  if (!account) return fail(account.error());
  auto guard = lock_credential_store();
  if (!guard) return fail(guard.error());
  // The API key is written as a single text entry. Every auth name goes through the two-slot
  // chunked write.
  if (*account == kOpenaiKeyAccount) {
    auto entry = credential_entry(*account);
    if (!entry) return fail(entry.error());
    if (!entry->write_text(value)) return fail(kUnavailable);
    return {};
  }
  return write_chunked_secret(*account, as_bytes(value));
}

Status credential_delete(std::string_view name) {
  auto account = map_credential_name(name);
  if (!account) return fail(account.error());
  auto guard = lock_credential_store();
  if (!guard) return fail(guard.error());
  // The API key is one entry, and an absent one still counts as success.
  if (*account == kOpenaiKeyAccount) return delete_credential_entry(*account);
  // No manifest is read first, so a damaged manifest cannot block the deletion; every
  // step runs whatever the ones before did.
  const bool manifest_ok = delete_credential_entry(*account).has_value();
  const bool slot_a_ok = delete_chunk_slot(*account, "a").has_value();
  const bool slot_b_ok = delete_chunk_slot(*account, "b").has_value();
  // If any of the three steps fails, unavailable is reported, even when the others removed their
  // entries.
  if (!manifest_ok || !slot_a_ok || !slot_b_ok) return fail(kUnavailable);
  return {};
}

}  // namespace norva::credentials
