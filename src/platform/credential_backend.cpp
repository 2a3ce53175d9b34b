#include "platform/credential_backend.hpp"

// The path-based calls let one GetSecrets call answer many entries.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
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

// The same attributes without the schema's name: gnome-keyring cannot match "xdg:schema"
// on a keyring that it loaded locked, so only this search sees the program's locked items.
// It can also list another program's items that carry the same attributes.
const SecretSchema* attributes_only_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s = *norva_schema();
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    return s;
  }();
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

// Set by tests only (see set_second_search_hook_for_testing).
std::atomic<void (*)()> g_second_search_hook{nullptr};

// A method of the Secret Service called on the connection of libsecret's service object,
// directly rather than through a proxy of the object called: a proxy subscribes to the
// bus's signals, and its clean-up waits for a main loop that nothing here runs. None on
// any error, or when the reply has another type.
GVariant* call_secret_service(SecretService* secret_service, const char* path, const char* interface,
                              const char* method, GVariant* parameters, const char* reply_type) {
  GDBusProxy* proxy = G_DBUS_PROXY(secret_service);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                                                path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return reply;
}

// One property of an object of the Secret Service (org.freedesktop.DBus.Properties.Get),
// or none when it cannot be read or has another type.
GVariant* secret_service_property(SecretService* secret_service, const char* path, const char* interface,
                                  const char* property, const GVariantType* type) {
  GVariant* reply = call_secret_service(secret_service, path, "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", interface, property), "(v)");
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  if (!g_variant_is_of_type(value, type)) {
    g_variant_unref(value);
    return nullptr;
  }
  return value;
}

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
  GVariant* reply = call_secret_service(secret_service, g_dbus_proxy_get_object_path(proxy),
                                        g_dbus_proxy_get_interface_name(proxy), "GetSecrets",
                                        g_variant_new("(aoo)", &items, session), "(a{o(oayays)})");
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

bool any_path(gchar** paths) { return paths != nullptr && paths[0] != nullptr; }

// One search: entry `entry` of the accounts, with or without the schema's name.
struct SearchRequest {
  std::size_t entry;
  const SecretSchema* schema;
  Search* search;
};

// The searches go out together and are answered together: one exchange's latency instead
// of one per search. A search that cannot be made stays failed.
void search_together(SecretService* secret_service, std::string_view service, std::span<const std::string> accounts,
                     std::span<const SearchRequest> requests) {
  if (requests.empty()) return;
  const std::string s(service);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  int pending = 0;
  for (const auto& request : requests) {
    GHashTable* attributes = secret_attributes_build(norva_schema(), "service", s.c_str(), "account",
                                                     accounts[request.entry].c_str(), nullptr);
    if (attributes == nullptr) continue;
    request.search->pending = &pending;
    ++pending;
    if (request.schema == attributes_only_schema()) {
      if (auto* hook = g_second_search_hook.load()) hook();
    }
    secret_service_search_for_dbus_paths(secret_service, request.schema, attributes, nullptr, &Search::finished,
                                         request.search);
    g_hash_table_unref(attributes);
  }
  while (pending > 0) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// What the store holds under one entry's service and account.
struct Finding {
  enum class Kind {
    failure,  // a search failed, or an item's schema could not be read
    locked,   // a locked item, which may or may not be ours: nothing can tell
    ours,     // unlocked items of this program
    none,     // nothing of ours, and nothing locked
  } kind = Kind::failure;
  std::vector<std::string> paths;  // the items of ours
};

// Whether an unlocked item is the program's: its "xdg:schema" attribute, which libsecret
// gives every item it stores under a schema, names the program's schema. Another
// program's item may have no such attribute at all. None when the item's attributes
// cannot be read.
std::optional<bool> item_is_ours(SecretService* secret_service, const char* path) {
  GVariant* attributes = secret_service_property(secret_service, path, "org.freedesktop.Secret.Item", "Attributes",
                                                 G_VARIANT_TYPE("a{ss}"));
  if (attributes == nullptr) return std::nullopt;
  const gchar* schema = nullptr;
  const bool ours =
      g_variant_lookup(attributes, "xdg:schema", "&s", &schema) && g_strcmp0(schema, norva_schema()->name) == 0;
  g_variant_unref(attributes);
  return ours;
}

enum class Purpose { read, remove };

// Finds each entry's items. The search with the schema's name lists the unlocked items that
// are the program's own; the one without it also lists locked items, which gnome-keyring
// cannot match by the schema's name once it loaded them locked, and any unlocked item of
// another program that carries the same attributes, which is left alone. A read takes an
// unlocked item of its own when there is one, so the second search is only needed where
// the first found none; a delete asks both at once, so that it never deletes while a
// locked item with the entry's attributes stays behind. An unlocked item that only the
// second search lists is the program's when its schema is: the keyring may have been
// unlocked between the two searches.
std::vector<Finding> find_entries(SecretService* secret_service, std::string_view service,
                                  std::span<const std::string> accounts, Purpose purpose) {
  std::vector<Finding> out(accounts.size());
  std::vector<Search> ours(accounts.size());
  std::vector<Search> any(accounts.size());
  std::vector<SearchRequest> requests;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (!plausible_name(service) || !plausible_name(accounts[i])) continue;
    requests.push_back({i, norva_schema(), &ours[i]});
    if (purpose == Purpose::remove) requests.push_back({i, attributes_only_schema(), &any[i]});
  }
  search_together(secret_service, service, accounts, requests);
  if (purpose == Purpose::read) {
    requests.clear();
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (ours[i].ok && !any_path(ours[i].unlocked)) requests.push_back({i, attributes_only_schema(), &any[i]});
    }
    search_together(secret_service, service, accounts, requests);
  }

  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (!ours[i].ok) continue;
    const bool ours_unlocked = any_path(ours[i].unlocked);
    if (!(purpose == Purpose::read && ours_unlocked)) {
      if (!any[i].ok) continue;
      if (any_path(ours[i].locked) || any_path(any[i].locked)) {
        out[i].kind = Finding::Kind::locked;
        continue;
      }
    }
    std::vector<std::string> paths;
    for (gchar** path = ours[i].unlocked; path != nullptr && *path != nullptr; ++path) paths.emplace_back(*path);
    bool told = true;
    if (!(purpose == Purpose::read && ours_unlocked)) {
      for (gchar** path = any[i].unlocked; told && path != nullptr && *path != nullptr; ++path) {
        if (std::find(paths.begin(), paths.end(), *path) != paths.end()) continue;
        const auto is_ours = item_is_ours(secret_service, *path);
        if (!is_ours) {
          told = false;
        } else if (*is_ours) {
          paths.emplace_back(*path);
        }
      }
    }
    if (!told) continue;
    out[i].kind = paths.empty() ? Finding::Kind::none : Finding::Kind::ours;
    out[i].paths = std::move(paths);
  }
  return out;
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
    const std::string accounts[] = {std::string(account)};
    return remove_many(service, accounts).front();
  }

  // Finds every entry's items, then deletes those of the program's own. The default
  // collection's state is asked once, and only when something was not found.
  std::vector<StoreStatus> remove_many(std::string_view service, std::span<const std::string> accounts) override {
    auto out = untold<StoreStatus>(service, accounts);
    SecretService* secret_service = connect();
    if (secret_service == nullptr) return out;
    const auto found = find_entries(secret_service, service, accounts, Purpose::remove);
    std::optional<bool> absence_known;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      // A locked item is still there, and may not even be ours: nothing is deleted, and the
      // entry is not reported absent, which would claim a deletion that did not happen.
      if (found[i].kind == Finding::Kind::none) {
        if (!absence_known) absence_known = absence_is_known(secret_service);
        if (*absence_known) out[i] = std::unexpected(StoreError::absent);
      } else if (found[i].kind == Finding::Kind::ours) {
        out[i] = {};
        for (const auto& path : found[i].paths) {
          GError* error = nullptr;
          const bool deleted =
              secret_service_delete_item_dbus_path_sync(secret_service, path.c_str(), nullptr, &error) &&
              error == nullptr;
          if (error != nullptr) g_error_free(error);
          if (!deleted) {
            out[i] = std::unexpected(StoreError::failure);
            break;
          }
        }
      }
    }
    g_object_unref(secret_service);
    return out;
  }

 private:
  // The outcome of every entry before the store is asked: unknown, or a failure for a
  // name no entry can have.
  template <class Outcome>
  std::vector<Outcome> untold(std::string_view service, std::span<const std::string> accounts) {
    std::vector<Outcome> out(accounts.size(), std::unexpected(StoreError::unknown));
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (!can_form_entry(service, accounts[i])) out[i] = std::unexpected(StoreError::failure);
    }
    return out;
  }

  // The session's Secret Service with an open transfer session, or none. libsecret keeps
  // one service object, with its transfer session, for the process; that session belongs
  // to the daemon that opened it. When that daemon has ended (the bus starts another on
  // demand, with the keyring locked until the user unlocks it), the new one knows
  // nothing of the session and refuses every secret, also once unlocked: the service
  // is connected anew whenever the name's owner is not the one that opened the session.
  static SecretService* connect() {
    SecretService* secret_service = open_service();
    if (secret_service == nullptr) return nullptr;
    std::lock_guard lock(session_owner_mutex());
    std::string& opened_by = session_owner();
    auto owner = name_owner(secret_service);
    if (!owner || (!opened_by.empty() && *owner != opened_by)) {
      g_object_unref(secret_service);
      secret_service_disconnect();
      secret_service = open_service();
      if (secret_service == nullptr) return nullptr;
      owner = name_owner(secret_service);
    }
    opened_by = owner.value_or(std::string());
    return secret_service;
  }

  static SecretService* open_service() {
    GError* error = nullptr;
    SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) {
      g_error_free(error);
      if (secret_service != nullptr) g_object_unref(secret_service);
      return nullptr;
    }
    return secret_service;
  }

  // The unique bus name that serves the Secret Service now, asked of the bus itself (the
  // service object's own record of it follows the bus's signals only where a main loop
  // runs); none when nobody does.
  static std::optional<std::string> name_owner(SecretService* secret_service) {
    GDBusProxy* proxy = G_DBUS_PROXY(secret_service);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", g_dbus_proxy_get_name(proxy)), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (reply == nullptr) return std::nullopt;
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::optional<std::string> out(owner);
    g_variant_unref(reply);
    return out;
  }

  // The owner that opened the transfer session of libsecret's service object.
  static std::mutex& session_owner_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::string& session_owner() {
    static std::string owner;
    return owner;
  }

  // Whether new items can go into the default collection without an unlock prompt: the
  // collection that the alias "default" names, and its Locked property, read directly (a
  // collection object of libsecret's is a proxy of its own for every check, see
  // call_secret_service). A service without a default collection (the alias names "/")
  // counts as locked: storing would ask the user to create one. No answer counts as locked.
  static bool default_collection_unlocked(SecretService* secret_service) {
    GVariant* alias =
        call_secret_service(secret_service, g_dbus_proxy_get_object_path(G_DBUS_PROXY(secret_service)),
                            "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (alias == nullptr) return false;
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    bool unlocked = false;
    if (g_strcmp0(path, "/") != 0) {
      GVariant* locked = secret_service_property(secret_service, path, "org.freedesktop.Secret.Collection", "Locked",
                                                 G_VARIANT_TYPE_BOOLEAN);
      if (locked != nullptr) {
        unlocked = g_variant_get_boolean(locked) == FALSE;
        g_variant_unref(locked);
      }
    }
    g_variant_unref(alias);
    return unlocked;
  }

  // Whether finding nothing means the entry is not there: only while the collection that
  // the program writes to is unlocked. gnome-keyring lists a locked collection's items (as
  // locked) to the search without the schema's name, but a Secret Service may leave them
  // out of every search, or show no collection at all while its store is locked. So a
  // missing default collection gives no answer either: nothing of the program's can be
  // written there, and nothing can be told of what the store holds.
  static bool absence_is_known(SecretService* secret_service) { return default_collection_unlocked(secret_service); }

  StoreResult<crypto::SecretBytes> lookup(std::string_view service, std::string_view account) {
    const std::string accounts[] = {std::string(account)};
    return std::move(lookup_many(service, accounts).front());
  }

  // Finds every entry's item, then fetches all their secrets in one call. An entry that has
  // only a locked item is unknown: nothing here may raise an unlock prompt.
  std::vector<StoreResult<crypto::SecretBytes>> lookup_many(std::string_view service,
                                                            std::span<const std::string> accounts) {
    auto out = untold<StoreResult<crypto::SecretBytes>>(service, accounts);
    SecretService* secret_service = connect();
    if (secret_service == nullptr) return out;
    const auto found = find_entries(secret_service, service, accounts, Purpose::read);
    std::vector<std::string> paths(accounts.size());
    std::optional<bool> absence_known;  // asked once, and only when something was not found
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (found[i].kind == Finding::Kind::ours) {
        paths[i] = found[i].paths.front();
        out[i] = std::unexpected(StoreError::failure);  // unless its secret comes
      } else if (found[i].kind == Finding::Kind::none) {
        if (!absence_known) absence_known = absence_is_known(secret_service);
        if (*absence_known) out[i] = std::unexpected(StoreError::absent);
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

std::vector<StoreStatus> CredentialBackend::remove_many(std::string_view service,
                                                        std::span<const std::string> accounts) {
  std::vector<StoreStatus> out;
  out.reserve(accounts.size());
  for (const auto& account : accounts) out.push_back(remove(service, account));
  return out;
}

void set_second_search_hook_for_testing(void (*hook)()) { g_second_search_hook.store(hook); }

// ---- in-memory ----

std::optional<StoreError> MemoryCredentialBackend::fault(Op op, std::string_view account) {
  if (auto it = fail_all_.find(op); it != fail_all_.end() && it->second) return StoreError::failure;
  auto it = faults_.find({op, std::string(account)});
  if (it == faults_.end()) return std::nullopt;
  Fault& armed = it->second;
  if (armed.skip > 0) {
    --armed.skip;
    return std::nullopt;
  }
  const StoreError as = armed.as;
  if (armed.times >= 0 && --armed.times == 0) faults_.erase(it);
  return as;
}

bool MemoryCredentialBackend::can_form_entry(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (fault(Op::form, account)) return false;
  return plausible_name(service) && plausible_name(account);
}

StoreResult<std::string> MemoryCredentialBackend::read_text(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto error = fault(Op::read_text, account)) return std::unexpected(*error);
  auto it = values_.find({std::string(service), std::string(account)});
  if (it == values_.end()) return std::unexpected(StoreError::absent);
  // Windows decodes a text credential as UTF-16; bytes written as bytes do not read as text.
  if (!it->second.is_text) return std::unexpected(StoreError::failure);
  return it->second.bytes;
}

StoreStatus MemoryCredentialBackend::write_text(std::string_view service, std::string_view account,
                                                std::string_view value) {
  std::lock_guard lock(mutex_);
  if (auto error = fault(Op::write_text, account)) return std::unexpected(*error);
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
  if (auto error = fault(Op::read_bytes, account)) return std::unexpected(*error);
  auto it = values_.find({std::string(service), std::string(account)});
  if (it == values_.end()) return std::unexpected(StoreError::absent);
  const std::string& b = it->second.bytes;
  return crypto::SecretBytes(b.begin(), b.end());
}

StoreStatus MemoryCredentialBackend::write_bytes(std::string_view service, std::string_view account,
                                                 std::span<const std::uint8_t> value) {
  std::lock_guard lock(mutex_);
  if (auto error = fault(Op::write_bytes, account)) return std::unexpected(*error);
  if (!plausible_name(service) || !plausible_name(account) || value.size() > kCredentialBlobLimit) {
    return std::unexpected(StoreError::failure);
  }
  values_[{std::string(service), std::string(account)}] =
      Value{std::string(reinterpret_cast<const char*>(value.data()), value.size()), false};
  return {};
}

StoreStatus MemoryCredentialBackend::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto error = fault(Op::remove, account)) return std::unexpected(*error);
  auto it = values_.find({std::string(service), std::string(account)});
  if (it == values_.end()) return std::unexpected(StoreError::absent);
  crypto::wipe(it->second.bytes);
  values_.erase(it);
  return {};
}

void MemoryCredentialBackend::fail(Op op, std::string_view account, int times, int skip, StoreError as) {
  std::lock_guard lock(mutex_);
  if (times == 0) {
    faults_.erase({op, std::string(account)});
    return;
  }
  faults_[{op, std::string(account)}] = Fault{skip, times, as};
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
