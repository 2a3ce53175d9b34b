/*
 * Tests for the credential backends: an in-memory store whose outcomes, size limit and injected
 * faults are checked directly, and a libsecret store run against a Secret Service when
 * NORVA_IN_HEADLESS_SESSION is set. Two tests re-run this same binary as a child process with a
 * changed environment, either a session bus that does not exist or a private dbus-run-session
 * whose keyring the child locks, and they pass only if the child's single test passes.
 * SecretReplyWatch filters this process's session bus connection to count whether every GetSecrets
 * reply is released and zeroed. Accounts come from unique_account, and tests remove what they
 * write.
 */
#include "platform/credential_backend.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace norva::platform {
namespace {

// The service passed to every store call; the foreign-item test also uses it as the service
// attribute of another program's items.
constexpr std::string_view kService = "norva-desktop";

// A view over the string's own bytes with no copy, so the string must outlive the span; each call
// here passes it straight into one store call, within one full expression.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies secret bytes into a std::string so assertions can compare and print them.
std::string text_of(const crypto::SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A fresh account per run, so runs against one keyring never see each other's entries.
std::string unique_account(std::string_view stem) {
  // If random_bytes fails, the test is marked failed, but an account is still built and returned.
  std::array<std::uint8_t, 8> r{};
  EXPECT_TRUE(crypto::random_bytes(r));
  std::string out(stem);
  out += '-';
  // Each byte gives one hex digit from its low four bits, so the suffix is eight digits; for
  // example 0x3a & 15 is 10, giving 'a'.
  for (auto b : r) out += "0123456789abcdef"[b & 15];
  return out;
}

// Only the variable's presence is checked, not its value.
bool in_headless_session() { return std::getenv("NORVA_IN_HEADLESS_SESSION") != nullptr; }

// ---- in-memory backend ----

TEST(MemoryCredentialBackend, OutcomesAndWindowsSizeLimit) {
  MemoryCredentialBackend store;
  EXPECT_EQ(store.read_text(kService, "x").error(), StoreError::absent);
  EXPECT_EQ(store.read_bytes(kService, "x").error(), StoreError::absent);
  EXPECT_EQ(store.remove(kService, "x").error(), StoreError::absent);

  // One write attempt: the value's length, whether it goes through write_text or write_bytes, and
  // whether the store must accept it.
  struct Case {
    std::size_t size;
    bool as_text;
    bool ok;
  };
  // Bytes count one per byte and text two per UTF-16 unit, so an ASCII text of n characters costs
  // 2n: limit/2 characters fit exactly, limit/2 + 1 overflows by two bytes, and an empty value is
  // accepted.
  const Case cases[] = {
      {kCredentialBlobLimit, false, true},         {kCredentialBlobLimit + 1, false, false},
      {kCredentialBlobLimit / 2, true, true},  // text counts two bytes per UTF-16 unit
      {kCredentialBlobLimit / 2 + 1, true, false}, {0, false, true},
  };
  // All cases write the same account "acct", so each accepted write overwrites the last; a refused
  // write is checked only for its error.
  for (const auto& c : cases) {
    const std::string value(c.size, 'v');
    auto written =
        c.as_text ? store.write_text(kService, "acct", value) : store.write_bytes(kService, "acct", bytes_of(value));
    EXPECT_EQ(written.has_value(), c.ok) << c.size << (c.as_text ? " text" : " bytes");
    if (!c.ok) {
      // An oversize value is reported as failure, not as absent or unknown.
      EXPECT_EQ(written.error(), StoreError::failure);
    }
  }

  // Non-ASCII text must come back byte for byte.
  ASSERT_TRUE(store.write_text(kService, "t", "héllo"));
  EXPECT_EQ(*store.read_text(kService, "t"), "héllo");
  // The explicit length 2 keeps the embedded NUL from ending the string, so the value is NUL
  // followed by 0xff.
  ASSERT_TRUE(store.write_bytes(kService, "b", bytes_of(std::string("\0\xff", 2))));
  EXPECT_EQ(text_of(*store.read_bytes(kService, "b")), std::string("\0\xff", 2));
  // Bytes do not read back as text, as on Windows.
  EXPECT_EQ(store.read_text(kService, "b").error(), StoreError::failure);
  EXPECT_TRUE(store.remove(kService, "t"));
  EXPECT_FALSE(store.contains(kService, "t"));
  // An empty account and a lone 0xff byte, which is not valid UTF-8, cannot form an entry.
  EXPECT_FALSE(store.can_form_entry(kService, ""));
  EXPECT_FALSE(store.can_form_entry(kService, "\xff"));
}

TEST(MemoryCredentialBackend, FaultInjection) {
  MemoryCredentialBackend store;
  ASSERT_TRUE(store.write_text(kService, "a", "1"));
  // As the next three lines expect, a count of 2 makes exactly the next two read_text calls on "a"
  // fail, and the third succeeds.
  store.fail(MemoryCredentialBackend::Op::read_text, "a", 2);
  EXPECT_EQ(store.read_text(kService, "a").error(), StoreError::failure);
  EXPECT_EQ(store.read_text(kService, "a").error(), StoreError::failure);
  EXPECT_TRUE(store.read_text(kService, "a"));
  // This fault is tied to account "a": a remove of "other" still reports absent.
  store.fail(MemoryCredentialBackend::Op::remove, "a");
  EXPECT_EQ(store.remove(kService, "a").error(), StoreError::failure);
  EXPECT_TRUE(store.remove(kService, "other").error() == StoreError::absent);
  // Op::form makes can_form_entry refuse; clear_faults removes it.
  store.fail(MemoryCredentialBackend::Op::form, "a");
  EXPECT_FALSE(store.can_form_entry(kService, "a"));
  store.clear_faults();
  EXPECT_TRUE(store.can_form_entry(kService, "a"));
  // fail_all applies to any account, here "z", which was never named in a fault.
  store.fail_all(MemoryCredentialBackend::Op::write_bytes);
  EXPECT_EQ(store.write_bytes(kService, "z", bytes_of("q")).error(), StoreError::failure);
}

// ---- libsecret against the headless session's gnome-keyring ----

TEST(LibsecretBackend, StoreOverwriteReadDelete) {
  if (!in_headless_session()) GTEST_SKIP() << "needs scripts/headless-session.sh (Secret Service)";
  auto store = make_libsecret_backend();
  // Two separate accounts, so text and bytes entries are never mixed in one item.
  const std::string text_account = unique_account("libsecret-text");
  const std::string bytes_account = unique_account("libsecret-bytes");

  EXPECT_EQ(store->read_text(kService, text_account).error(), StoreError::absent);
  EXPECT_EQ(store->read_bytes(kService, bytes_account).error(), StoreError::absent);

  // A second write must replace the first, so a read returns only the newer value.
  ASSERT_TRUE(store->write_text(kService, text_account, "first ünïcode value"));
  EXPECT_EQ(*store->read_text(kService, text_account), "first ünïcode value");
  ASSERT_TRUE(store->write_text(kService, text_account, "second"));
  EXPECT_EQ(*store->read_text(kService, text_account), "second");

  // i * 7 is truncated to a byte; since 7 and 256 share no factor, every byte value appears, NUL
  // included; for example i = 37 gives 259, stored as 3.
  std::string binary(2048, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(store->write_bytes(kService, bytes_account, bytes_of(binary)));
  EXPECT_EQ(text_of(*store->read_bytes(kService, bytes_account)), binary);
  // A shorter overwrite must leave none of the 2048-byte value's tail behind.
  ASSERT_TRUE(store->write_bytes(kService, bytes_account, bytes_of("short")));
  EXPECT_EQ(text_of(*store->read_bytes(kService, bytes_account)), "short");

  // Another service with the same account is another entry.
  EXPECT_EQ(store->read_text("norva-other-service", text_account).error(), StoreError::absent);

  EXPECT_TRUE(store->remove(kService, text_account));
  EXPECT_EQ(store->read_text(kService, text_account).error(), StoreError::absent);
  // A second remove of the same account reports absent.
  EXPECT_EQ(store->remove(kService, text_account).error(), StoreError::absent);
  EXPECT_TRUE(store->remove(kService, bytes_account));
  EXPECT_EQ(store->remove(kService, unique_account("never-written")).error(), StoreError::absent);
}

// Runs only as the child of the next test, with the session bus pointing nowhere.
TEST(LibsecretBackend, UnavailableChild) {
  // The parent test below sets this variable; in a normal run this test skips.
  if (std::getenv("NORVA_CREDENTIAL_BACKEND_CHILD") == nullptr) GTEST_SKIP() << "child of ReportsFailureWithoutService";
  auto store = make_libsecret_backend();
  // Nobody can tell what the store holds; a write fails.
  EXPECT_EQ(store->read_text(kService, "acct").error(), StoreError::unknown);
  EXPECT_EQ(store->read_bytes(kService, "acct").error(), StoreError::unknown);
  EXPECT_EQ(store->write_text(kService, "acct", "v").error(), StoreError::failure);
  EXPECT_EQ(store->write_bytes(kService, "acct", bytes_of("v")).error(), StoreError::failure);
  EXPECT_EQ(store->remove(kService, "acct").error(), StoreError::unknown);
}

TEST(LibsecretBackend, ReportsFailureWithoutService) {
  test::TempDir dir;
  auto env = test::current_environment();
  env["NORVA_CREDENTIAL_BACKEND_CHILD"] = "1";
  // A socket path in the temporary directory that nothing listens on, so every session bus
  // connection fails.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
  env.erase("DISPLAY");  // no X11 autolaunch of a bus either
  // Data and home live in the temporary directory, so the last check can see whether anything
  // created a keyrings directory there.
  env["XDG_DATA_HOME"] = (dir / "data").string();
  env["HOME"] = dir.path().string();
  // Re-runs this binary through /proc/self/exe, filtered to the child test, with empty stdin and a
  // 60-second limit.
  auto result = test::run_process(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=LibsecretBackend.UnavailableChild"},
      {.env = env, .stdin_text = "", .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // A skipped child also exits with 0, so the "1 test" PASSED line proves that the child actually
  // ran and passed.
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
  // Nothing fell back to a file.
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "keyrings"));
}

TEST(LibsecretBackend, ReadsSeveralEntriesTogether) {
  if (!in_headless_session()) GTEST_SKIP() << "needs scripts/headless-session.sh (Secret Service)";
  auto store = make_libsecret_backend();
  // The empty last account can form no entry; it sits among valid accounts to show that it fails
  // only its own slot.
  const std::vector<std::string> accounts = {unique_account("many-0"), unique_account("many-1"),
                                             unique_account("many-2"), ""};
  ASSERT_TRUE(store->write_bytes(kService, accounts[0], bytes_of("zero")));
  ASSERT_TRUE(store->write_bytes(kService, accounts[2], bytes_of(std::string(3000, '2'))));
  // One result per requested account, in request order, as the index checks below rely on.
  auto got = store->read_bytes_many(kService, accounts);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(text_of(*got[0]), "zero");
  EXPECT_EQ(got[1].error(), StoreError::absent);
  EXPECT_EQ(text_of(*got[2]), std::string(3000, '2'));
  EXPECT_EQ(got[3].error(), StoreError::failure);  // no entry can have an empty account
  // Only the two written accounts need removing; the others were never stored.
  EXPECT_TRUE(store->remove(kService, accounts[0]));
  EXPECT_TRUE(store->remove(kService, accounts[2]));
}

// Items of another program that happen to carry the program's two attributes, under a
// schema of their own or under none: the program's searches list them too, and must
// neither read nor delete them, nor take them for its own entry.
TEST(LibsecretBackend, AnotherProgramsItemWithTheSameAttributesIsLeftAlone) {
  if (!in_headless_session()) GTEST_SKIP() << "needs scripts/headless-session.sh (Secret Service)";
  // Another schema name with the same two string attributes; the entry with a null name ends the
  // attribute list, and the remaining zero and null fields fill out the SecretSchema struct.
  static const SecretSchema other_schema = {"org.example.OtherProgram",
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
  struct Case {
    const char* name;
    const SecretSchema* schema;
  };
  // The foreign item is stored once under the other schema and once with no schema at all.
  const Case cases[] = {{"another schema", &other_schema}, {"no schema", nullptr}};
  auto store = make_libsecret_backend();
  for (const auto& c : cases) {
    const std::string account = unique_account("foreign");
    const std::string service(kService);
    // The table owns neither keys nor values: they point at literals and at service and account,
    // which outlive it until the unref at the end of the iteration.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    SecretValue* theirs = secret_value_new("theirs", -1, "text/plain");
    GError* error = nullptr;
    // Stores through libsecret directly, not through the backend, into the default collection.
    const bool stored = secret_service_store_sync(nullptr, c.schema, attributes, SECRET_COLLECTION_DEFAULT,
                                                  "another program", theirs, nullptr, &error);
    secret_value_unref(theirs);
    ASSERT_TRUE(stored && error == nullptr) << c.name;
    // The values of the items with these attributes that are not the program's.
    const auto foreign_values = [&](bool remove) {
      std::vector<std::string> values;
      GError* search_error = nullptr;
      // With no schema filter, the search also lists the program's own entry; SECRET_SEARCH_ALL
      // returns every match, and LOAD_SECRETS fills in values for secret_item_get_secret.
      GList* items = secret_service_search_sync(
          nullptr, nullptr, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
          nullptr, &search_error);
      EXPECT_EQ(search_error, nullptr) << c.name;
      for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        gchar* schema = secret_item_get_schema_name(item);
        // Items under the program's schema name are skipped, so only foreign values are collected.
        if (g_strcmp0(schema, "org.norva.desktop.Credential") != 0) {
          SecretValue* value = secret_item_get_secret(item);
          // A placeholder instead of a value makes the comparison with left_alone fail visibly.
          values.emplace_back(value != nullptr ? secret_value_get_text(value) : "(no secret)");
          if (value != nullptr) secret_value_unref(value);
          if (remove) {
            EXPECT_TRUE(secret_item_delete_sync(item, nullptr, nullptr)) << c.name;
          }
        }
        g_free(schema);
      }
      // Frees the list and drops one reference on each item.
      g_list_free_full(items, g_object_unref);
      return values;
    };
    const std::vector<std::string> left_alone = {"theirs"};

    // Before the program writes, every operation must report the foreign item as absent and leave
    // it in place.
    EXPECT_EQ(store->read_text(kService, account).error(), StoreError::absent) << c.name;
    EXPECT_EQ(store->read_bytes(kService, account).error(), StoreError::absent) << c.name;
    const std::string accounts[] = {account};
    EXPECT_EQ(store->read_bytes_many(kService, accounts).front().error(), StoreError::absent) << c.name;
    EXPECT_EQ(store->remove(kService, account).error(), StoreError::absent) << c.name;
    EXPECT_EQ(foreign_values(false), left_alone) << c.name;

    // After the program writes its own entry with the same attributes, a read must return "ours",
    // not "theirs", and the foreign item must remain.
    ASSERT_TRUE(store->write_text(kService, account, "ours")) << c.name;
    EXPECT_EQ(*store->read_text(kService, account), "ours") << c.name;
    EXPECT_EQ(foreign_values(false), left_alone) << c.name;
    // Removing must delete only the program's entry; the last foreign_values(true) confirms that
    // "theirs" survived and then deletes it.
    EXPECT_TRUE(store->remove(kService, account)) << c.name;
    EXPECT_EQ(store->read_text(kService, account).error(), StoreError::absent) << c.name;
    EXPECT_EQ(foreign_values(true), left_alone) << c.name;
    g_hash_table_unref(attributes);
  }
}

// The Secret Service's GetSecrets replies, which carry the secrets, seen through a filter
// on this process's session bus connection (the one libsecret uses): each reply is
// replaced, on GDBus's worker thread, by a copy whose secret byte arrays are blocks of
// this fixture, so that it sees when each one is released and whether it was cleared.
class SecretReplyWatch {
 public:
  // made counts swapped-in copies, released counts copies freed, and released_uncleared counts
  // copies freed while any byte was still nonzero.
  struct Counts {
    int made = 0;
    int released = 0;
    int released_uncleared = 0;
  };

  // On failure bus_ stays null, watching() reports false, and the error is discarded.
  SecretReplyWatch() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    // No user data is passed, because all state the filter touches is static.
    if (bus_ != nullptr) filter_ = g_dbus_connection_add_filter(bus_, &SecretReplyWatch::filter, nullptr, nullptr);
  }
  ~SecretReplyWatch() {
    // Without a bus no filter was added, so there is nothing to remove.
    if (bus_ == nullptr) return;
    g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }
  SecretReplyWatch(const SecretReplyWatch&) = delete;
  SecretReplyWatch& operator=(const SecretReplyWatch&) = delete;

  bool watching() const { return bus_ != nullptr; }

  // The counts once every block made so far is released, or after ten seconds: GDBus's
  // worker thread may drop its hold on a reply just after the caller got it.
  static Counts settled() {
    // Polls every 10 ms; past the deadline it returns counts with released below made, which the
    // test's equality checks then report.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const Counts now = counts();
      if (now.released == now.made || std::chrono::steady_clock::now() >= deadline) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // The copied bytes and their length, passed as the GBytes free-function data so released() can
  // inspect them before freeing.
  struct Block {
    void* data;
    gsize size;
  };

  // Static: a filter may still run on the worker thread after it is removed.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static Counts& state() {
    static Counts c;
    return c;
  }
  // A snapshot taken under the lock, so made and released are read together.
  static Counts counts() {
    std::lock_guard lock(mutex());
    return state();
  }

  // Called when the last reference to a watched copy is dropped, on whichever thread drops it; the
  // block counts as cleared only if every byte is zero, and an empty block always does.
  static void released(gpointer data) {
    auto* block = static_cast<Block*>(data);
    const auto* bytes = static_cast<const std::uint8_t*>(block->data);
    bool cleared = true;
    for (gsize i = 0; i < block->size; ++i) cleared = cleared && bytes[i] == 0;
    {
      std::lock_guard lock(mutex());
      ++state().released;
      if (!cleared) ++state().released_uncleared;
    }
    // The bytes are freed only after the scan, then the Block itself.
    g_free(block->data);
    delete block;
  }

  // A byte array with the same bytes, held in a block of ours.
  static GVariant* watched_copy(GVariant* array) {
    // An element size of 1 reads the array as plain bytes; g_memdup2 gives the block its own copy,
    // independent of the message.
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(array, &size, 1);
    auto* block = new Block{g_memdup2(data, size), size};
    GBytes* bytes = g_bytes_new_with_free_func(block->data, size, &SecretReplyWatch::released, block);
    GVariant* copy = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
    // The variant keeps its own reference to the GBytes, so dropping this one leaves the copy
    // alive until the variant goes.
    g_bytes_unref(bytes);
    std::lock_guard lock(mutex());
    ++state().made;
    return copy;
  }

  // Everything passes through unchanged except incoming method returns with the reply shape
  // a{o(oayays)}, which maps each item path to its session, parameters, value and content type.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN ||
        g_strcmp0(g_dbus_message_get_signature(message), "a{o(oayays)}") != 0) {
      return message;
    }
    // The filter owns the message it receives: returning the modifiable copy replaces the
    // original, so the original is unreffed; if copying fails, the original passes on untouched.
    GDBusMessage* copy = g_dbus_message_copy(message, nullptr);
    if (copy == nullptr) return message;
    g_object_unref(message);
    // Child 0 of the body tuple is the dictionary of secrets.
    GVariant* secrets = g_variant_get_child_value(g_dbus_message_get_body(copy), 0);
    GVariantBuilder rebuilt;
    g_variant_builder_init(&rebuilt, G_VARIANT_TYPE("a{o(oayays)}"));
    GVariantIter iter;
    g_variant_iter_init(&iter, secrets);
    const gchar* path = nullptr;
    const gchar* session = nullptr;
    const gchar* content_type = nullptr;
    GVariant* parameters = nullptr;
    GVariant* value = nullptr;
    // The &o and &s strings are borrowed from secrets, while parameters and value come back as new
    // references and are dropped after each entry; the floating watched copy is taken over by the
    // builder.
    while (g_variant_iter_next(&iter, "{&o(&o@ay@ay&s)}", &path, &session, &parameters, &value, &content_type)) {
      g_variant_builder_add(&rebuilt, "{o(o@ay@ays)}", path, session, parameters, watched_copy(value), content_type);
      g_variant_unref(parameters);
      g_variant_unref(value);
    }
    // The rebuilt dictionary, wrapped in a one-element tuple, becomes the new body, and only then
    // is secrets released.
    g_dbus_message_set_body(copy, g_variant_new("(a{o(oayays)})", &rebuilt));
    g_variant_unref(secrets);
    return copy;
  }

  // Null when no session bus could be reached; filter_ is the id used to remove the filter.
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
};

TEST(LibsecretBackend, EveryReplyCarryingSecretsIsClearedAndReleasedOnceRead) {
  if (!in_headless_session()) GTEST_SKIP() << "needs scripts/headless-session.sh (Secret Service)";
  auto store = make_libsecret_backend();
  const std::string bytes_account = unique_account("reply-bytes");
  const std::string text_account = unique_account("reply-text");
  const std::string chunk_account = unique_account("reply-chunk");
  // A 3000-byte value; the chunk account holds its first 2048 bytes.
  const std::string value(3000, 'k');
  ASSERT_TRUE(store->write_bytes(kService, bytes_account, bytes_of(value)));
  ASSERT_TRUE(store->write_text(kService, text_account, "{\"signing_private_key_b64\":\"...\"}"));
  ASSERT_TRUE(store->write_bytes(kService, chunk_account, bytes_of(value.substr(0, 2048))));

  struct Case {
    const char* name;
    int values_per_read;  // secrets in each GetSecrets reply
    std::function<bool()> read;
  };
  // The absent account in the middle adds no secret to the reply, so each read of several yields
  // 2.
  const std::vector<std::string> several = {bytes_account, unique_account("reply-absent"), chunk_account};
  const Case cases[] = {
      {"bytes", 1, [&] { return store->read_bytes(kService, bytes_account).has_value(); }},
      {"text", 1, [&] { return store->read_text(kService, text_account).has_value(); }},
      {"several together", 2,
       [&] {
         auto got = store->read_bytes_many(kService, several);
         return got[0].has_value() && got[2].has_value();
       }},
  };
  constexpr int kReads = 20;
  // Created after the writes; the baseline from settled() keeps earlier replies out of the counts.
  SecretReplyWatch watch;
  ASSERT_TRUE(watch.watching());
  SecretReplyWatch::Counts before = SecretReplyWatch::settled();
  for (const auto& c : cases) {
    for (int i = 0; i < kReads; ++i) ASSERT_TRUE(c.read()) << c.name;
    const SecretReplyWatch::Counts after = SecretReplyWatch::settled();
    // For example, several together must make 20 × 2 = 40 copies, all released and none with bytes
    // left nonzero.
    EXPECT_EQ(after.made - before.made, kReads * c.values_per_read) << c.name << ": the filter saw every reply";
    EXPECT_EQ(after.released - before.released, after.made - before.made) << c.name << ": replies still held";
    EXPECT_EQ(after.released_uncleared - before.released_uncleared, 0) << c.name << ": replies released uncleared";
    // The baseline moves forward, so each case is judged on its own reads.
    before = after;
  }
  for (const auto& account : {bytes_account, text_account, chunk_account})
    EXPECT_TRUE(store->remove(kService, account));
}

// Runs only as the child of the next test, in a session of its own whose keyring it locks.
TEST(LibsecretBackend, LockedChild) {
  // The parent test below sets this variable; in a normal run this test skips.
  if (std::getenv("NORVA_CREDENTIAL_LOCKED_CHILD") == nullptr) GTEST_SKIP() << "child of LockedKeyringIsAFailure";
  auto store = make_libsecret_backend();
  ASSERT_TRUE(store->write_text(kService, "before-lock", "v"));
  GError* error = nullptr;
  // LOAD_COLLECTIONS makes get_collections return the loaded list, so every collection can then be
  // locked.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_TRUE(service != nullptr);
  GList* collections = secret_service_get_collections(service);
  ASSERT_TRUE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error)) << error->message;
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  // A locked item is never "absent" and never raises an unlock prompt.
  EXPECT_EQ(store->read_text(kService, "before-lock").error(), StoreError::unknown);
  EXPECT_EQ(store->read_bytes(kService, "before-lock").error(), StoreError::unknown);
  // A write after the lock fails instead of prompting.
  EXPECT_EQ(store->write_text(kService, "after-lock", "v").error(), StoreError::failure);
  EXPECT_EQ(store->remove(kService, "before-lock").error(), StoreError::unknown);
}

TEST(LibsecretBackend, LockedKeyringIsAFailure) {
  test::TempDir dir;
  auto env = test::current_environment();
  env["NORVA_CREDENTIAL_LOCKED_CHILD"] = "1";
  env.erase("DISPLAY");  // no prompt can be shown: a prompt fails instead of waiting
  // dbus-run-session supplies a fresh bus address for the child.
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  env["XDG_DATA_HOME"] = (dir / "data").string();
  env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
  env["HOME"] = dir.path().string();
  // The runtime directory is made private to its owner, as XDG runtime directories are expected to
  // be.
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  // A private bus and keyring, so that locking it disturbs no other test.
  const std::string script =
      "eval \"$(printf norva-test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize"
      " | sed -n 's/^GNOME_KEYRING_PID=/keyring_pid=/p')\"; "
      "\"$0\" --gtest_filter=LibsecretBackend.LockedChild; rc=$?; kill \"$keyring_pid\" 2>/dev/null; exit $rc";
  // The shell starts a keyring daemon unlocked with a fixed password, evals its pid out of the
  // output, runs this binary ($0) filtered to the child, then kills the daemon and exits with the
  // child's code.
  auto result = test::run_process({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script,
                                   std::filesystem::read_symlink("/proc/self/exe").string()},
                                  {.env = env, .stdin_text = "", .timeout = std::chrono::seconds(90)});
  // A timeout would mean something waited, for example on a prompt, instead of failing.
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace norva::platform
