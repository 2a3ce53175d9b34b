#pragma once
// A D-Bus session bus of the test's own with a gnome-keyring that the test stops and
// starts again on the same keyring files, unlocked or locked, and unlocks as a user
// would. Locking the session's shared keyring would fail every test running beside it.
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace norva::test {

class RestartableKeyring {
 public:
  static constexpr const char* kPassword = "norva-test-password";

  // Starts the bus only; the keyring files go to `folder`/keyring-data.
  explicit RestartableKeyring(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_ / "runtime");
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    process::SpawnOptions o;
    o.program = "/usr/bin/dbus-daemon";
    o.args = {"--session", "--nofork", "--print-address=1"};
    o.environment = daemon_environment();
    o.stdout_mode = process::Stdio::pipe;
    auto child = process::spawn(o);
    if (!child) throw std::runtime_error("cannot start dbus-daemon");
    bus_daemon_ = std::move(*child);
    auto out = bus_daemon_.take_stdout();
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(out.get(), &c, 1) != 1) {
        throw std::runtime_error("dbus-daemon printed no address");
      }
      line += c;
    }
    address_ = line.substr(0, line.size() - 1);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) throw std::runtime_error(take_message(error, "cannot connect to the test's bus"));
  }

  ~RestartableKeyring() {
    end_keyring();
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (bus_daemon_.running()) {
      ::kill(bus_daemon_.pid(), SIGTERM);
      if (!bus_daemon_.wait_for(std::chrono::seconds(10))) bus_daemon_.kill();
    }
  }
  RestartableKeyring(const RestartableKeyring&) = delete;
  RestartableKeyring& operator=(const RestartableKeyring&) = delete;

  const std::string& address() const { return address_; }

  // The current environment with this bus and a runtime folder of its own, for a program
  // that uses this keyring. No display: a prompt could not be shown and fails at once.
  std::map<std::string, std::string> environment() const {
    auto env = test::current_environment();
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    env["XDG_RUNTIME_DIR"] = (folder_ / "runtime").string();
    return env;
  }

  // Starts gnome-keyring-daemon on this folder's keyring files. Given the password it
  // makes the login keyring the first time and loads it unlocked; without, it loads the
  // login keyring locked, as after a log-in that does not unlock it. Returns once the
  // daemon serves on the bus.
  void start(bool unlocked) {
    process::SpawnOptions o;
    o.program = "/usr/bin/gnome-keyring-daemon";
    o.args = {"--foreground", "--components=secrets"};
    if (unlocked) o.args.emplace_back("--unlock");
    o.environment = daemon_environment();
    o.stdin_mode = unlocked ? process::Stdio::pipe : process::Stdio::null;
    auto child = process::spawn(o);
    if (!child) throw std::runtime_error("cannot start gnome-keyring-daemon");
    keyring_ = std::move(*child);
    if (unlocked) {
      // The password is read up to the end of input.
      auto in = keyring_.take_stdin();
      const std::string_view password(kPassword);
      if (::write(in.get(), password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
        throw std::runtime_error("cannot hand gnome-keyring-daemon its password");
      }
    }
    if (!wait_for_service(true)) throw std::runtime_error("gnome-keyring-daemon did not come onto the bus");
  }

  // Ends the daemon and waits until it has left the bus, so that the next one can take
  // the service's name.
  void stop() {
    end_keyring();
    if (!wait_for_service(false)) throw std::runtime_error("the stopped keyring is still on the bus");
  }

  static constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

  // Unlocks a keyring of the running daemon (the login keyring unless told) with its
  // password, through gnome-keyring's own interface (what its unlock dialog does), without
  // a prompt.
  void unlock(const std::string& collection = kLogin) { unlock_on(bus_, collection); }

  // The same over `bus`, a connection to this keyring's bus: a test that must order the
  // unlock after its own messages sends it on the connection that sent them.
  static void unlock_on(GDBusConnection* bus, const std::string& collection = kLogin) {
    const Session session(bus);
    GVariant* unlocked =
        call(bus, "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), session.password()), "()");
    g_variant_unref(unlocked);
  }

  // Makes another keyring, unlocked, with the same password, without a prompt; its path.
  std::string create_collection(const char* label) {
    const Session session(bus_);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string(label));
    GVariant* made = call(bus_, "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                          "CreateWithMasterPassword", g_variant_new("(a{sv}@(oayays))", &properties, session.password()),
                          "(o)");
    const gchar* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    std::string out(path);
    g_variant_unref(made);
    return out;
  }

  // Makes the keyring at `collection` the default one, where new items go.
  void make_default(const std::string& collection) {
    g_variant_unref(call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SetAlias",
                         g_variant_new("(so)", "default", collection.c_str()), "()"));
  }

  // Locks the keyring at `collection`, as a user or a screen lock does.
  void lock(const std::string& collection) {
    const gchar* paths[] = {collection.c_str()};
    GVariant* locked = call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                            g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
    g_variant_unref(locked);
  }

  // Moves the one unlocked item with these two attributes into the keyring at
  // `collection`: a copy with the same label, attributes and secret, then the original's
  // deletion.
  void move_item(std::string_view service, std::string_view account, const std::string& collection) {
    GVariantBuilder match;
    g_variant_builder_init(&match, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&match, "{ss}", "service", std::string(service).c_str());
    g_variant_builder_add(&match, "{ss}", "account", std::string(account).c_str());
    GVariant* found = call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                           g_variant_new("(a{ss})", &match), "(aoao)");
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    if (g_variant_n_children(unlocked) != 1) throw std::runtime_error("move_item: not exactly one unlocked item");
    const gchar* item = nullptr;
    g_variant_get_child(unlocked, 0, "&o", &item);
    const std::string path(item);
    g_variant_unref(unlocked);
    g_variant_unref(found);

    const Session session(bus_);
    const gchar* items[] = {path.c_str()};
    GVariant* secrets = call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "GetSecrets",
                             g_variant_new("(@aoo)", g_variant_new_objv(items, 1), session.path()), "(a{o(oayays)})");
    GVariant* secret = nullptr;
    GVariant* all = g_variant_get_child_value(secrets, 0);
    if (!g_variant_lookup(all, path.c_str(), "@(oayays)", &secret)) throw std::runtime_error("move_item: no secret");
    g_variant_unref(all);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    for (const char* property : {"Label", "Attributes"}) {
      GVariant* got = call(bus_, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Item", property), "(v)");
      GVariant* value = nullptr;
      g_variant_get(got, "(v)", &value);
      g_variant_builder_add(&properties, "{sv}", (std::string("org.freedesktop.Secret.Item.") + property).c_str(),
                            value);
      g_variant_unref(value);
      g_variant_unref(got);
    }
    GVariant* made = call(bus_, collection.c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
                          g_variant_new("(a{sv}@(oayays)b)", &properties, secret, FALSE), "(oo)");
    g_variant_unref(made);
    g_variant_unref(secret);
    g_variant_unref(secrets);
    g_variant_unref(call(bus_, path.c_str(), "org.freedesktop.Secret.Item", "Delete", nullptr, "(o)"));
  }

  // Whether the default collection is locked; none when there is no default collection.
  std::optional<bool> default_collection_locked() {
    GVariant* alias = call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                           g_variant_new("(s)", "default"), "(o)");
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    std::optional<bool> locked;
    if (std::string_view(path) != "/") {
      GVariant* got = call(bus_, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
      GVariant* value = nullptr;
      g_variant_get(got, "(v)", &value);
      locked = g_variant_get_boolean(value) != FALSE;
      g_variant_unref(value);
      g_variant_unref(got);
    }
    g_variant_unref(alias);
    return locked;
  }

  // How many items, unlocked and locked, carry the attribute service = `service`,
  // whatever their schema.
  std::pair<std::size_t, std::size_t> items_of_service(std::string_view service) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", std::string(service).c_str());
    GVariant* found = call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                           g_variant_new("(a{ss})", &attributes), "(aoao)");
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    GVariant* locked = g_variant_get_child_value(found, 1);
    const std::pair<std::size_t, std::size_t> counts{g_variant_n_children(unlocked), g_variant_n_children(locked)};
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(found);
    return counts;
  }

 private:
  static std::string take_message(GError* error, const std::string& what) {
    std::string out = what;
    if (error != nullptr) {
      out += ": ";
      out += error->message;
      g_error_free(error);
    }
    return out;
  }

  void end_keyring() {
    if (!keyring_.running()) return;
    ::kill(keyring_.pid(), SIGTERM);
    if (!keyring_.wait_for(std::chrono::seconds(20))) keyring_.kill();
  }

  // Environment of the bus and of the keyring daemons: their own data and runtime
  // folders (the keyring's control socket lives there) and no display.
  std::vector<std::string> daemon_environment() const {
    std::vector<std::string> env;
    for (const auto& [k, v] : test::current_environment()) {
      if (k != "DBUS_SESSION_BUS_ADDRESS" && k != "XDG_RUNTIME_DIR" && k != "XDG_DATA_HOME" && k != "DISPLAY" &&
          k != "WAYLAND_DISPLAY") {
        env.push_back(k + "=" + v);
      }
    }
    env.push_back("XDG_RUNTIME_DIR=" + (folder_ / "runtime").string());
    env.push_back("XDG_DATA_HOME=" + (folder_ / "keyring-data").string());
    if (!address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return env;
  }

  // A method of the Secret Service on `bus`; throws on an error reply.
  static GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                        GVariant* parameters, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, parameters,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, 30000,
                                                  nullptr, &error);
    if (reply == nullptr) throw std::runtime_error(take_message(error, std::string(method) + " failed"));
    return reply;
  }

  // A plain transfer session of the Secret Service, closed when this ends.
  class Session {
   public:
    explicit Session(GDBusConnection* bus) : bus_(bus) {
      opened_ = call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                     g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
      g_variant_get(opened_, "(v&o)", &output_, &path_);
    }
    ~Session() {
      GError* error = nullptr;
      GVariant* closed = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path_,
                                                     "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 30000, nullptr, &error);
      if (closed != nullptr) g_variant_unref(closed);
      if (error != nullptr) g_error_free(error);
      g_variant_unref(output_);
      g_variant_unref(opened_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const gchar* path() const { return path_; }
    // The keyring's password as a secret of this session.
    GVariant* password() const {
      const std::string_view password(kPassword);
      static const guint8 no_parameters = 0;
      return g_variant_new("(o@ay@ays)", path_,
                           g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, &no_parameters, 0, 1),
                           g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                           "text/plain");
    }

   private:
    GDBusConnection* bus_;
    GVariant* opened_ = nullptr;
    GVariant* output_ = nullptr;
    const gchar* path_ = nullptr;
  };

  // Waits (at most 30 s) for the Secret Service's name to be owned, or to be free.
  bool wait_for_service(bool owned) {
    struct Watch {
      bool known = false;
      bool owned = false;
      bool released = false;
      bool timed_out = false;
    } watch;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const guint id = g_bus_watch_name_on_connection(
        bus_, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          static_cast<Watch*>(data)->known = true;
          static_cast<Watch*>(data)->owned = true;
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<Watch*>(data)->known = true;
          static_cast<Watch*>(data)->owned = false;
        },
        &watch, [](gpointer data) { static_cast<Watch*>(data)->released = true; });
    GSource* deadline = g_timeout_source_new_seconds(30);
    g_source_set_callback(
        deadline,
        [](gpointer data) -> gboolean {
          static_cast<Watch*>(data)->timed_out = true;
          return G_SOURCE_REMOVE;
        },
        &watch, nullptr);
    g_source_attach(deadline, context);
    while (!watch.timed_out && !(watch.known && watch.owned == owned)) g_main_context_iteration(context, TRUE);
    const bool reached = watch.known && watch.owned == owned;
    g_source_destroy(deadline);
    g_source_unref(deadline);
    g_bus_unwatch_name(id);
    // The watch lets go of `watch` only from this context.
    while (!watch.released) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return reached;
  }

  std::filesystem::path folder_;
  process::Child bus_daemon_;
  process::Child keyring_;
  std::string address_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace norva::test
