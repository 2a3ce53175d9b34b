#pragma once
// The per-user secret store: entries addressed by service + account, each holding text
// or bytes. Stand-in for the Windows Credential Manager. The program uses the Secret
// Service through libsecret; unit tests install the in-memory store, which keeps the
// Windows size limit of one credential so that chunked values really get chunked.
//
// Every operation answers ok, "absent" (no such entry), "unknown" (the store cannot tell)
// or a failure; the store's own messages are dropped, callers only see the outcome.
// "Absent" is said only when the store can say so: an entry that cannot be seen (a locked
// keyring) is unknown, never absent.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace norva::platform {

enum class StoreError {
  absent,   // the entry does not exist
  unknown,  // the store cannot tell whether the entry is there (unreachable, locked ...)
  failure,  // the store failed what it was asked (a write, the deletion or fetch of an
            // entry it holds, refused, too large ...), or no entry has such a name
};

template <class T>
using StoreResult = std::expected<T, StoreError>;
using StoreStatus = std::expected<void, StoreError>;

// Largest value a Windows generic credential holds (CRED_MAX_CREDENTIAL_BLOB_SIZE).
// Text is stored there as UTF-16, so text counts two bytes per UTF-16 unit.
inline constexpr std::size_t kCredentialBlobLimit = std::size_t{5} * 512;

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;

  // Whether an entry with this service and account can be addressed at all.
  virtual bool can_form_entry(std::string_view service, std::string_view account) = 0;

  virtual StoreResult<std::string> read_text(std::string_view service, std::string_view account) = 0;
  virtual StoreStatus write_text(std::string_view service, std::string_view account, std::string_view value) = 0;
  virtual StoreResult<crypto::SecretBytes> read_bytes(std::string_view service, std::string_view account) = 0;
  virtual StoreStatus write_bytes(std::string_view service, std::string_view account,
                                  std::span<const std::uint8_t> value) = 0;
  virtual StoreStatus remove(std::string_view service, std::string_view account) = 0;

  // Makes what the caller does with the store next exclusive across every process that
  // reaches the same store: waits while another process holds the lock, which lasts
  // until the returned lock is dropped. A store private to this process (the in-memory
  // one) locks nothing; the process's own credential lock covers it.
  virtual StoreResult<files::ExclusiveFileLock> lock_across_processes();

  // Reads several byte entries, one outcome per account in the given order, exactly
  // as the same number of read_bytes calls would. A store may answer them together.
  virtual std::vector<StoreResult<crypto::SecretBytes>> read_bytes_many(std::string_view service,
                                                                        std::span<const std::string> accounts);

  // Deletes several entries, one outcome per account in the given order, exactly as the
  // same number of remove calls would. A store may answer them together.
  virtual std::vector<StoreStatus> remove_many(std::string_view service, std::span<const std::string> accounts);
};

// The Secret Service through libsecret: one schema with the attributes "service" and
// "account"; every value is stored as a binary secret. A missing or locked Secret
// Service is never replaced by a file. Only the program's own items (those
// of its schema) are read or deleted. A delete that meets a locked item with the entry's
// attributes, and a read that meets one and finds no unlocked item of its own, answer
// "unknown" and touch nothing. Finding nothing answers "absent" only while the default
// collection, where the program writes, is unlocked; while it is locked or missing, the
// answer is "unknown" too.
std::unique_ptr<CredentialBackend> make_libsecret_backend();

// Test seam: runs on the searching thread just before the libsecret store sends a search
// without the schema's name (the second of an entry's two searches), so that a test can
// change the keyring at that moment. The program never sets it.
void set_second_search_hook_for_testing(void (*hook)());

// The lock of the Secret Service on this session bus, shared by every process of the
// user that reaches it, whatever their data folders: the file
// "norva-credentials-<32 hex digits>.lock" in the per-user runtime folder, the digits
// taken from the SHA-256 of the bus's GUID, so sessions with buses of their own (test
// runs side by side) never wait for each other. Holds nothing when the session bus
// cannot be reached: every store operation then fails by itself.
StoreResult<files::ExclusiveFileLock> lock_secret_service_across_processes();

// The folder for per-user lock files: $XDG_RUNTIME_DIR when it is an absolute path of a
// folder that this user owns and nobody else can write; else "<temp folder>/norva-<uid>",
// made 0700 when missing and then held to the same rule. None when neither qualifies.
std::optional<std::filesystem::path> per_user_runtime_folder();

// In-memory store with fault injection, for tests.
class MemoryCredentialBackend final : public CredentialBackend {
 public:
  enum class Op { form, read_text, write_text, read_bytes, write_bytes, remove };

  bool can_form_entry(std::string_view service, std::string_view account) override;
  StoreResult<std::string> read_text(std::string_view service, std::string_view account) override;
  StoreStatus write_text(std::string_view service, std::string_view account, std::string_view value) override;
  StoreResult<crypto::SecretBytes> read_bytes(std::string_view service, std::string_view account) override;
  StoreStatus write_bytes(std::string_view service, std::string_view account,
                          std::span<const std::uint8_t> value) override;
  StoreStatus remove(std::string_view service, std::string_view account) override;

  // After `skip` calls that succeed, the next `times` calls of `op` on `account` fail
  // with `as` (any service). times < 0: every call from then on.
  void fail(Op op, std::string_view account, int times = -1, int skip = 0, StoreError as = StoreError::failure);
  // Every operation of this kind fails, whatever the account.
  void fail_all(Op op);
  void clear_faults();

  // Direct access to stored values, bypassing faults and limits (test set-up and checks).
  bool contains(std::string_view service, std::string_view account) const;
  std::optional<std::string> raw(std::string_view service, std::string_view account) const;
  void put_raw(std::string_view service, std::string_view account, std::string_view value, bool is_text);
  std::size_t size() const;
  // Accounts stored under a service, in byte order.
  std::vector<std::string> accounts(std::string_view service) const;

 private:
  struct Value {
    std::string bytes;  // text or raw bytes, as written
    bool is_text = false;
  };
  // The error that this call of `op` on `account` fails with, if it fails.
  std::optional<StoreError> fault(Op op, std::string_view account);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Value> values_;
  struct Fault {
    int skip = 0;
    int times = 0;
    StoreError as = StoreError::failure;
  };
  std::map<std::pair<Op, std::string>, Fault> faults_;
  std::map<Op, bool> fail_all_;
};

// The process-wide store: the libsecret one unless a test installed another.
std::shared_ptr<CredentialBackend> credential_backend();
// Installs `backend` as the process-wide store (nullptr: back to libsecret).
void set_credential_backend_for_testing(std::shared_ptr<CredentialBackend> backend);

}  // namespace norva::platform
