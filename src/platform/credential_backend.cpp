#include "platform/credential_backend.hpp"

// The path-based calls let one GetSecrets call answer many entries.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <cstring>

#include "platform/text.hpp"

namespace norva::platform {
namespace {

// Entries that no store could address: empty names, names that are not UTF-8 text
// (Secret Service attributes are UTF-8 strings), and names holding NUL.
bool plausible_name(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos && text::is_valid_utf8(name);
}

// ---- libsecret ----

const SecretSchema* norva_schema() {
  static const SecretSchema schema = {"org.norva.desktop.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

constexpr const char* kBytesType = "application/octet-stream";
constexpr const char* kTextType = "text/plain";

// One item search in flight: its outcome, filled in by the callback.
struct Search {
  int* pending = nullptr;
  bool ok = false;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;

  Search() = default;
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    g_strfreev(unlocked);
    g_strfreev(locked);
  }

  static void finished(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Search*>(data);
    GError* error = nullptr;
    self->ok = secret_service_search_for_dbus_paths_finish(SECRET_SERVICE(source), result, &self->unlocked,
                                                           &self->locked, &error) &&
               error == nullptr;
    if (error != nullptr) g_error_free(error);
    --*self->pending;
  }
};

// Clears the bytes that carry the secret (encrypted under the transfer session, or plain
// on a plain session) in one (oayays) value of a GetSecrets reply. GLib has no call for
// this: nothing reads the reply once the call has handed it over, and its byte arrays are
// heap copies made when the message was read, so they are cleared in place.
void clear_secret_bytes(GVariant* encoded) {
  GVariant* bytes = g_variant_get_child_value(encoded, 2);
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(bytes, &size, 1);
  if (data != nullptr) crypto::wipe(const_cast<void*>(data), size);
  g_variant_unref(bytes);
}

// Fetches the secrets of every item in `paths` (empty ones skipped) in one GetSecrets call
// and puts each into `out` at the same position; an item the service leaves out of its
// answer (vanished or refused between search and fetch) keeps its failure. The call is
// made here rather than through secret_service_get_secrets_for_dbus_paths: libsecret
// 0.20.5 never releases that call's reply, which would leave a copy of every secret read
// in the heap for the rest of the process. libsecret still opens the session and decodes
// the values (into its wiped memory); the reply is cleared and released before returning.
void fetch_secrets(SecretService* secret_service, const std::vector<std::string>& paths,
                   std::vector<StoreResult<crypto::SecretBytes>>& out) {
  const gchar* session = secret_service_get_session_dbus_path(secret_service);
  if (session == nullptr) return;
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE_OBJECT_PATH_ARRAY);
  bool any = false;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    g_variant_builder_add(&items, "o", path.c_str());
    any = true;
  }
  if (!any) {
    g_variant_builder_clear(&items);
    return;
  }
  GDBusProxy* proxy = G_DBUS_PROXY(secret_service);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), g_dbus_proxy_get_object_path(proxy),
      g_dbus_proxy_get_interface_name(proxy), "GetSecrets", g_variant_new("(aoo)", &items, session),
      G_VARIANT_TYPE("(a{o(oayays)})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (reply == nullptr) return;
  GVariant* secrets = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, secrets);
  const gchar* path = nullptr;
  GVariant* encoded = nullptr;
  while (g_variant_iter_next(&iter, "{&o@(oayays)}", &path, &encoded)) {
    SecretValue* value = secret_service_decode_dbus_secret(secret_service, encoded);
    if (value != nullptr) {
      gsize length = 0;
      const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == path) out[i] = crypto::SecretBytes(data, data + length);
      }
      secret_value_unref(value);
    }
    clear_secret_bytes(encoded);
    g_variant_unref(encoded);
  }
  g_variant_unref(secrets);
  g_variant_unref(reply);
}

class LibsecretBackend final : public CredentialBackend {
 public:
  bool can_form_entry(std::string_view service, std::string_view account) override {
    return plausible_name(service) && plausible_name(account);
  }

  StoreResult<std::string> read_text(std::string_view service, std::string_view account) override {
    auto raw = lookup(service, account);
    if (!raw) return std::unexpected(raw.error());
    std::string text(reinterpret_cast<const char*>(raw->data()), raw->size());
    // A text entry holds UTF-8; anything else is not a text value of ours.
    if (!text::is_valid_utf8(text)) {
      crypto::wipe(text);
      return std::unexpected(StoreError::failure);
    }
    return text;
  }

  StoreStatus write_text(std::string_view service, std::string_view account, std::string_view value) override {
    return store(service, account,
                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()),
                 kTextType);
  }

  StoreResult<crypto::SecretBytes> read_bytes(std::string_view service, std::string_view account) override {
    return lookup(service, account);
  }

  std::vector<StoreResult<crypto::SecretBytes>> read_bytes_many(std::string_view service,
                                                                std::span<const std::string> accounts) override {
    return lookup_many(service, accounts);
  }

  StoreStatus write_bytes(std::string_view service, std::string_view account,
                          std::span<const std::uint8_t> value) override {
    return store(service, account, value, kBytesType);
  }

  StoreResult<files::ExclusiveFileLock> lock_across_processes() override {
    return lock_secret_service_across_processes();
  }

  StoreStatus remove(std::string_view service, std::string_view account) override {
    if (!can_form_entry(service, account)) return std::unexpected(StoreError::failure);
    SecretService* secret_service = connect();
    if (secret_service == nullptr) return std::unexpected(StoreError::failure);
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GHashTable* attributes =
        secret_attributes_build(norva_schema(), "service", s.c_str(), "account", a.c_str(), nullptr);
    gboolean ok =
        attributes != nullptr && secret_service_search_for_dbus_paths_sync(secret_service, norva_schema(), attributes,
                                                                           nullptr, &unlocked, &locked, &error);
    if (attributes != nullptr) g_hash_table_unref(attributes);
    StoreStatus outcome{};
    // A locked entry is still there: reporting it absent would claim a deletion that
    // did not happen.
    if (!ok || error != nullptr || (locked != nullptr && locked[0] != nullptr)) {
      outcome = std::unexpected(StoreError::failure);
    } else if (unlocked == nullptr || unlocked[0] == nullptr) {
      outcome = std::unexpected(StoreError::absent);
    } else {
      for (gchar** path = unlocked; *path != nullptr; ++path) {
        if (!secret_service_delete_item_dbus_path_sync(secret_service, *path, nullptr, &error) || error != nullptr) {
          outcome = std::unexpected(StoreError::failure);
          break;
        }
      }
    }
    if (error != nullptr) g_error_free(error);
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_object_unref(secret_service);
    return outcome;
  }

 private:
  // The session's Secret Service with an open transfer session, or none.
  static SecretService* connect() {
    GError* error = nullptr;
    SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) {
      g_error_free(error);
      if (secret_service != nullptr) g_object_unref(secret_service);
      return nullptr;
    }
    return secret_service;
  }

  // Whether new items can go into the default collection without an unlock prompt.
  static bool default_collection_unlocked(SecretService* secret_service) {
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(secret_service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (collection == nullptr) return false;
    const bool unlocked = !secret_collection_get_locked(collection);
    g_object_unref(collection);
    return unlocked;
  }

  StoreResult<crypto::SecretBytes> lookup(std::string_view service, std::string_view account) {
    const std::string accounts[] = {std::string(account)};
    return std::move(lookup_many(service, accounts).front());
  }

  // Finds every entry's item (one search per account), then fetches all their secrets in
  // one call. A locked item is a failure: nothing here may raise an unlock prompt.
  std::vector<StoreResult<crypto::SecretBytes>> lookup_many(std::string_view service,
                                                            std::span<const std::string> accounts) {
    std::vector<StoreResult<crypto::SecretBytes>> out(accounts.size(), std::unexpected(StoreError::failure));
    SecretService* secret_service = connect();
    if (secret_service == nullptr) return out;
    const std::string s(service);
    std::vector<std::string> paths(accounts.size());
    std::vector<Search> searches(accounts.size());
    // The searches go out together and are answered together: one exchange's latency
    // instead of one per entry.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    int pending = 0;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (!can_form_entry(service, accounts[i])) continue;
      GHashTable* attributes =
          secret_attributes_build(norva_schema(), "service", s.c_str(), "account", accounts[i].c_str(), nullptr);
      if (attributes == nullptr) continue;
      searches[i].pending = &pending;
      ++pending;
      secret_service_search_for_dbus_paths(secret_service, norva_schema(), attributes, nullptr, &Search::finished,
                                           &searches[i]);
      g_hash_table_unref(attributes);
    }
    while (pending > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    for (std::size_t i = 0; i < accounts.size(); ++i) {
      Search& search = searches[i];
      if (!search.ok) continue;
      if (search.unlocked != nullptr && search.unlocked[0] != nullptr) {
        paths[i] = search.unlocked[0];
      } else if (search.locked == nullptr || search.locked[0] == nullptr) {
        out[i] = std::unexpected(StoreError::absent);
      }
    }

    fetch_secrets(secret_service, paths, out);
    g_object_unref(secret_service);
    return out;
  }

  StoreStatus store(std::string_view service, std::string_view account, std::span<const std::uint8_t> bytes,
                    const char* content_type) {
    if (!can_form_entry(service, account)) return std::unexpected(StoreError::failure);
    SecretService* secret_service = connect();
    if (secret_service == nullptr) return std::unexpected(StoreError::failure);
    // A locked (or missing) default collection would make libsecret ask the user to
    // unlock or create one; the store reports a failure instead.
    const bool writable = default_collection_unlocked(secret_service);
    g_object_unref(secret_service);
    if (!writable) return std::unexpected(StoreError::failure);
    const std::string s(service), a(account);
    const std::string label = s + " " + a;
    static const char empty = 0;
    SecretValue* value = secret_value_new(bytes.empty() ? &empty : reinterpret_cast<const gchar*>(bytes.data()),
                                          static_cast<gssize>(bytes.size()), content_type);
    GError* error = nullptr;
    gboolean stored =
        secret_password_store_binary_sync(norva_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                          &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) {
      g_error_free(error);
      return std::unexpected(StoreError::failure);
    }
    if (!stored) return std::unexpected(StoreError::failure);
    return {};
  }
};

// UTF-16 units of a UTF-8 text: the size a Windows credential stores for it.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) units += 1;  // one unit per code point start
    if ((c & 0xF8) == 0xF0) units += 1;  // four-byte sequences need a surrogate pair
  }
  return units;
}

std::mutex g_backend_mutex;
std::shared_ptr<CredentialBackend> g_backend;

}  // namespace

std::unique_ptr<CredentialBackend> make_libsecret_backend() { return std::make_unique<LibsecretBackend>(); }

StoreResult<files::ExclusiveFileLock> CredentialBackend::lock_across_processes() { return files::ExclusiveFileLock(); }

std::vector<StoreResult<crypto::SecretBytes>> CredentialBackend::read_bytes_many(
    std::string_view service, std::span<const std::string> accounts) {
  std::vector<StoreResult<crypto::SecretBytes>> out;
  out.reserve(accounts.size());
  for (const auto& account : accounts) out.push_back(read_bytes(service, account));
  return out;
}

// ---- in-memory ----

bool MemoryCredentialBackend::should_fail(Op op, std::string_view account) {
  if (auto it = fail_all_.find(op); it != fail_all_.end() && it->second) return true;
  auto it = faults_.find({op, std::string(account)});
  if (it == faults_.end()) return false;
  Fault& fault = it->second;
  if (fault.skip > 0) {
    --fault.skip;
    return false;
  }
  if (fault.times < 0) return true;
  if (--fault.times == 0) faults_.erase(it);
  return true;
}

bool MemoryCredentialBackend::can_form_entry(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (should_fail(Op::form, account)) return false;
  return plausible_name(service) && plausible_name(account);
}

StoreResult<std::string> MemoryCredentialBackend::read_text(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (should_fail(Op::read_text, account)) return std::unexpected(StoreError::failure);
  auto it = values_.find({std::string(service), std::string(account)});
  if (it == values_.end()) return std::unexpected(StoreError::absent);
  // Windows decodes a text credential as UTF-16; bytes written as bytes do not read as text.
  if (!it->second.is_text) return std::unexpected(StoreError::failure);
  return it->second.bytes;
}

StoreStatus MemoryCredentialBackend::write_text(std::string_view service, std::string_view account,
                                                std::string_view value) {
  std::lock_guard lock(mutex_);
  if (should_fail(Op::write_text, account)) return std::unexpected(StoreError::failure);
  if (!plausible_name(service) || !plausible_name(account) || !text::is_valid_utf8(value) ||
      utf16_units(value) * 2 > kCredentialBlobLimit) {
    return std::unexpected(StoreError::failure);
  }
  values_[{std::string(service), std::string(account)}] = Value{std::string(value), true};
  return {};
}

StoreResult<crypto::SecretBytes> MemoryCredentialBackend::read_bytes(std::string_view service,
                                                                     std::string_view account) {
  std::lock_guard lock(mutex_);
  if (should_fail(Op::read_bytes, account)) return std::unexpected(StoreError::failure);
  auto it = values_.find({std::string(service), std::string(account)});
  if (it == values_.end()) return std::unexpected(StoreError::absent);
  const std::string& b = it->second.bytes;
  return crypto::SecretBytes(b.begin(), b.end());
}

StoreStatus MemoryCredentialBackend::write_bytes(std::string_view service, std::string_view account,
                                                 std::span<const std::uint8_t> value) {
  std::lock_guard lock(mutex_);
  if (should_fail(Op::write_bytes, account)) return std::unexpected(StoreError::failure);
  if (!plausible_name(service) || !plausible_name(account) || value.size() > kCredentialBlobLimit) {
    return std::unexpected(StoreError::failure);
  }
  values_[{std::string(service), std::string(account)}] =
      Value{std::string(reinterpret_cast<const char*>(value.data()), value.size()), false};
  return {};
}

StoreStatus MemoryCredentialBackend::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (should_fail(Op::remove, account)) return std::unexpected(StoreError::failure);
  auto it = values_.find({std::string(service), std::string(account)});
  if (it == values_.end()) return std::unexpected(StoreError::absent);
  crypto::wipe(it->second.bytes);
  values_.erase(it);
  return {};
}

void MemoryCredentialBackend::fail(Op op, std::string_view account, int times, int skip) {
  std::lock_guard lock(mutex_);
  if (times == 0) {
    faults_.erase({op, std::string(account)});
    return;
  }
  faults_[{op, std::string(account)}] = Fault{skip, times};
}

void MemoryCredentialBackend::fail_all(Op op) {
  std::lock_guard lock(mutex_);
  fail_all_[op] = true;
}

void MemoryCredentialBackend::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  fail_all_.clear();
}

bool MemoryCredentialBackend::contains(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  return values_.contains({std::string(service), std::string(account)});
}

std::optional<std::string> MemoryCredentialBackend::raw(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find({std::string(service), std::string(account)});
  if (it == values_.end()) return std::nullopt;
  return it->second.bytes;
}

void MemoryCredentialBackend::put_raw(std::string_view service, std::string_view account, std::string_view value,
                                      bool is_text) {
  std::lock_guard lock(mutex_);
  values_[{std::string(service), std::string(account)}] = Value{std::string(value), is_text};
}

std::size_t MemoryCredentialBackend::size() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

std::vector<std::string> MemoryCredentialBackend::accounts(std::string_view service) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, value] : values_) {
    if (key.first == service) out.push_back(key.second);
  }
  return out;
}

std::shared_ptr<CredentialBackend> credential_backend() {
  std::lock_guard lock(g_backend_mutex);
  if (!g_backend) g_backend = make_libsecret_backend();
  return g_backend;
}

void set_credential_backend_for_testing(std::shared_ptr<CredentialBackend> backend) {
  std::lock_guard lock(g_backend_mutex);
  g_backend = std::move(backend);
}

}  // namespace norva::platform
