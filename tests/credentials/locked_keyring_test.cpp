// The program's commands (norva-command-host) against a gnome-keyring that starts again
// with its login keyring locked, as after a log-in that does not unlock it: what was
// written before is then neither missing, nor deleted, nor made anew, and once the
// keyring is unlocked all of it reads again unchanged.
#include <gtest/gtest.h>

#include <sstream>

#include "credentials/chunked_secret.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/device_credentials.hpp"
#include "customer_turn/host_process.hpp"
#include "platform/base64.hpp"
#include "platform/credential_backend.hpp"
#include "platform/json.hpp"
#include "support/restartable_keyring.hpp"
#include "support/test_support.hpp"

namespace norva::credentials {
namespace {

using json::Json;

constexpr const char* kUnavailable = "credential_store_unavailable";

using test::random_hex;

Json request(std::string_view cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }

// What a reply says: its value, or its error code.
std::string said(const Json& reply) {
  if (reply.contains("err")) return reply["err"].get<std::string>();
  return reply.contains("ok") ? reply["ok"].dump() : reply.dump();
}

const Json kIdentity = {{"connectorKind", "openai_api"},
                        {"userId", "22222222-2222-4222-8222-222222222222"},
                        {"deviceId", "33333333-3333-4333-8333-333333333333"},
                        {"executionSessionId", "44444444-4444-4444-8444-444444444444"},
                        {"signingKeyId", "88888888-8888-4888-8888-888888888888"}};
const Json kDeliveryRecord = Json::parse(R"({"claimed":true,"turn":"t-1"})");  // keys as it reads back
const Json kPreflight = {{"kind", "openai_api"}, {"requestedModelIdentifier", "gpt-5.6-sol"}};
// Well-formed enough to reach the device key.
const std::string kEnvelope = base64::encode(std::string("A1") + std::string(60, 'x'));

class LockedKeyring : public ::testing::Test {
 protected:
  // One command host on the test's keyring over these requests; the replies in order.
  std::vector<Json> run(const std::vector<Json>& requests) {
    std::string input;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      Json line = requests[i];
      line["id"] = static_cast<int>(i);
      input += line.dump() + "\n";
    }
    auto env = keyring_.environment();
    env["XDG_DATA_HOME"] = (dir_ / "host-data").string();
    env["XDG_CONFIG_HOME"] = (dir_ / "host-config").string();
    auto result = test::run_process({(test::build_dir() / "norva-command-host").string()},
                                    {.env = env, .stdin_text = input, .timeout = std::chrono::seconds(120)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<Json> replies(requests.size());
    std::istringstream lines(result.out);
    for (std::string text; std::getline(lines, text);) {
      Json reply = Json::parse(text);
      replies.at(reply["id"].get<std::size_t>()) = reply;
    }
    return replies;
  }

  // The requests of a table, run by one host, each reply compared with its row's.
  struct Row {
    const char* what;
    Json request;
    std::string expected;  // the error code, or the value as JSON text
  };
  void expect_rows(const std::vector<Row>& rows) {
    std::vector<Json> requests;
    for (const auto& row : rows) requests.push_back(row.request);
    const auto replies = run(requests);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(said(replies[i]), rows[i].expected) << rows[i].what;
    }
  }

  test::TempDir dir_;
  test::RestartableKeyring keyring_{dir_.path()};
  const std::string scope_ = random_hex(32);
  const std::string other_scope_ = random_hex(32);
  const std::string auth_name_ = "supabase-auth:locked-" + random_hex(6);
  const std::string never_name_ = "supabase-auth:never-" + random_hex(6);
};

TEST_F(LockedKeyring, WrittenEntriesAreNeverMissingWhileLockedAndReadAgainOnceUnlocked) {
  keyring_.start(true);
  std::string sign_in(5000, 's');  // three chunks
  sign_in.replace(0, 16, random_hex(8));
  const std::string api_key = "sk-test-" + random_hex(8);
  const auto written = run({
      request("device_public_keys", {{"scope", scope_}, {"createIfMissing", true}}),
      request("next_proof_counter", {{"scope", scope_}}),
      request("credential_set", {{"name", auth_name_}, {"value", sign_in}}),
      request("credential_set", {{"name", "openai-api-key"}, {"value", api_key}}),
      request("seal_customer_delivery", {{"identity", kIdentity}, {"value", kDeliveryRecord}}),
      request("connector_preflight", kPreflight),
  });
  for (const auto& reply : written) ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const Json public_keys = written[0]["ok"];
  const std::string sealed = written[4]["ok"].get<std::string>();
  // The bundle, the sign-in's manifest and three chunks, the API key, the delivery key.
  const std::pair<std::size_t, std::size_t> unlocked_items{7, 0}, locked_items{0, 7};
  ASSERT_EQ(keyring_.items_of_service("norva-desktop"), unlocked_items);

  keyring_.stop();
  keyring_.start(false);
  ASSERT_EQ(keyring_.default_collection_locked(), std::optional<bool>(true));
  ASSERT_EQ(keyring_.items_of_service("norva-desktop"), locked_items);

  const std::vector<Row> locked = {
      {"public keys", request("device_public_keys", {{"scope", scope_}, {"createIfMissing", false}}), kUnavailable},
      {"public keys, created if missing", request("device_public_keys", {{"scope", scope_}, {"createIfMissing", true}}),
       kUnavailable},
      {"proof counter", request("next_proof_counter", {{"scope", scope_}}), kUnavailable},
      {"signature", request("sign_with_device_key", {{"payloadB64", "cGF5bG9hZA=="}, {"scope", scope_}}), kUnavailable},
      {"envelope", request("open_task_envelope", {{"ciphertextB64", kEnvelope}, {"scope", scope_}}), kUnavailable},
      {"device deletion", request("delete_device_credentials", {{"scope", scope_}}), kUnavailable},
      {"sign-in read", request("credential_get", {{"name", auth_name_}}), kUnavailable},
      {"sign-in deletion", request("credential_delete", {{"name", auth_name_}}), kUnavailable},
      {"sign-in write", request("credential_set", {{"name", auth_name_}, {"value", "replaced"}}), kUnavailable},
      {"API key read", request("connector_preflight", kPreflight), kUnavailable},
      {"API key deletion", request("credential_delete", {{"name", "openai-api-key"}}), kUnavailable},
      {"API key write", request("credential_set", {{"name", "openai-api-key"}, {"value", "sk-replaced"}}),
       kUnavailable},
      {"delivery key read", request("open_customer_delivery", {{"identity", kIdentity}, {"ciphertext", sealed}}),
       kUnavailable},
      {"delivery key, created if missing",
       request("seal_customer_delivery", {{"identity", kIdentity}, {"value", kDeliveryRecord}}), kUnavailable},
      // A locked keyring cannot tell what it does not hold either.
      {"never-written sign-in read", request("credential_get", {{"name", never_name_}}), kUnavailable},
      {"never-written sign-in deletion", request("credential_delete", {{"name", never_name_}}), kUnavailable},
      {"never-written device", request("device_public_keys", {{"scope", other_scope_}, {"createIfMissing", false}}),
       kUnavailable},
      {"never-written device deletion", request("delete_device_credentials", {{"scope", other_scope_}}), kUnavailable},
  };
  expect_rows(locked);
  // Nothing unlocked the keyring, and nothing in it was made or deleted.
  EXPECT_EQ(keyring_.default_collection_locked(), std::optional<bool>(true));
  EXPECT_EQ(keyring_.items_of_service("norva-desktop"), locked_items);

  keyring_.unlock();
  ASSERT_EQ(keyring_.default_collection_locked(), std::optional<bool>(false));
  const std::vector<Row> unlocked = {
      {"public keys", request("device_public_keys", {{"scope", scope_}, {"createIfMissing", false}}),
       public_keys.dump()},
      {"proof counter", request("next_proof_counter", {{"scope", scope_}}), "2"},
      {"sign-in read", request("credential_get", {{"name", auth_name_}}), Json(sign_in).dump()},
      {"API key read", request("connector_preflight", kPreflight), "null"},
      {"delivery key read", request("open_customer_delivery", {{"identity", kIdentity}, {"ciphertext", sealed}}),
       kDeliveryRecord.dump()},
  };
  // The preflight runs as a task beside the commands after it: the reads are answered
  // before any deletion is asked for.
  expect_rows(unlocked);
  const std::vector<Row> deleted = {
      {"sign-in deletion", request("credential_delete", {{"name", auth_name_}}), "null"},
      {"sign-in deleted", request("credential_get", {{"name", auth_name_}}), "null"},
      {"API key deletion", request("credential_delete", {{"name", "openai-api-key"}}), "null"},
      {"API key deleted", request("connector_preflight", kPreflight), "connector_credential_missing"},
      {"device deletion", request("delete_device_credentials", {{"scope", scope_}}), "null"},
      {"device deleted", request("device_public_keys", {{"scope", scope_}, {"createIfMissing", false}}),
       "device_credentials_missing"},
  };
  expect_rows(deleted);
  // The delivery key is all that is left.
  EXPECT_EQ(keyring_.items_of_service("norva-desktop"), (std::pair<std::size_t, std::size_t>{1, 0}));
}

// The window program runs on while the keyring's daemon ends and the bus starts another
// on demand, locked: once the user unlocks it, "unlock the keyring and try again" must
// hold for the running program too, not only after a restart of it.
TEST_F(LockedKeyring, ARunningProgramReadsAgainOnceTheKeyringStartedAgainIsUnlocked) {
  keyring_.start(true);
  auto env = keyring_.environment();
  env["XDG_DATA_HOME"] = (dir_ / "host-data").string();
  env["XDG_CONFIG_HOME"] = (dir_ / "host-config").string();
  test::HostProcess host(test::build_dir() / "norva-command-host", env);
  int id = 0;
  auto ask = [&](const Json& r) {
    host.send(++id, r["cmd"].get<std::string>(), r["args"]);
    auto reply = host.reply(id, std::chrono::seconds(60));
    return reply ? said(*reply) : std::string("no reply");
  };
  const std::string sign_in = "signed-in-" + random_hex(8);
  ASSERT_EQ(ask(request("credential_set", {{"name", auth_name_}, {"value", sign_in}})), "null");
  const std::string keys = ask(request("device_public_keys", {{"scope", scope_}, {"createIfMissing", true}}));
  ASSERT_NE(keys.find("signing_public_key_b64"), std::string::npos) << keys;

  keyring_.stop();
  keyring_.start(false);
  EXPECT_EQ(ask(request("credential_get", {{"name", auth_name_}})), kUnavailable);
  EXPECT_EQ(ask(request("device_public_keys", {{"scope", scope_}, {"createIfMissing", true}})), kUnavailable);

  keyring_.unlock();
  EXPECT_EQ(ask(request("credential_get", {{"name", auth_name_}})), Json(sign_in).dump());
  EXPECT_EQ(ask(request("device_public_keys", {{"scope", scope_}, {"createIfMissing", false}})), keys);
  EXPECT_EQ(ask(request("credential_set", {{"name", auth_name_}, {"value", sign_in + "-2"}})), "null");
  EXPECT_EQ(ask(request("credential_get", {{"name", auth_name_}})), Json(sign_in + "-2").dump());
  host.close();
}

TEST_F(LockedKeyring, NeverWrittenNamesAreMissingWhileTheKeyringIsUnlocked) {
  keyring_.start(true);
  const std::vector<Row> rows = {
      {"sign-in read", request("credential_get", {{"name", never_name_}}), "null"},
      {"sign-in deletion", request("credential_delete", {{"name", never_name_}}), "null"},
      {"API key read", request("connector_preflight", kPreflight), "connector_credential_missing"},
      {"API key deletion", request("credential_delete", {{"name", "openai-api-key"}}), "null"},
      {"public keys", request("device_public_keys", {{"scope", other_scope_}, {"createIfMissing", false}}),
       "device_credentials_missing"},
      {"proof counter", request("next_proof_counter", {{"scope", other_scope_}}), "device_credentials_missing"},
      {"signature", request("sign_with_device_key", {{"payloadB64", "cGF5bG9hZA=="}, {"scope", other_scope_}}),
       "device_credentials_missing"},
      {"envelope", request("open_task_envelope", {{"ciphertextB64", kEnvelope}, {"scope", other_scope_}}),
       "device_credentials_missing"},
      {"device deletion", request("delete_device_credentials", {{"scope", other_scope_}}), "null"},
      {"delivery key read", request("open_customer_delivery", {{"identity", kIdentity}, {"ciphertext", kEnvelope}}),
       "connector_delivery_key_missing"},
  };
  expect_rows(rows);
  EXPECT_EQ(keyring_.items_of_service("norva-desktop"), (std::pair<std::size_t, std::size_t>{0, 0}));
}

// A Secret Service with no default collection (no login keyring was ever made, and none
// was unlocked) can hold nothing the program wrote, and cannot say what it holds.
TEST_F(LockedKeyring, WithoutADefaultCollectionNothingIsMissing) {
  keyring_.start(false);
  ASSERT_EQ(keyring_.default_collection_locked(), std::nullopt);
  const std::vector<Row> rows = {
      {"sign-in read", request("credential_get", {{"name", never_name_}}), kUnavailable},
      {"sign-in deletion", request("credential_delete", {{"name", never_name_}}), kUnavailable},
      {"sign-in write", request("credential_set", {{"name", never_name_}, {"value", "v"}}), kUnavailable},
      {"API key read", request("connector_preflight", kPreflight), kUnavailable},
      {"public keys", request("device_public_keys", {{"scope", other_scope_}, {"createIfMissing", false}}),
       kUnavailable},
      {"public keys, created if missing",
       request("device_public_keys", {{"scope", other_scope_}, {"createIfMissing", true}}), kUnavailable},
  };
  expect_rows(rows);
  // No keyring was made for them: that would have asked the user.
  EXPECT_EQ(keyring_.default_collection_locked(), std::nullopt);
  EXPECT_EQ(keyring_.items_of_service("norva-desktop"), (std::pair<std::size_t, std::size_t>{0, 0}));
}

// A keyring made the default one and then locked, while the program's entries sit in the
// login keyring, unlocked: those are read, and what cannot be told (whether the earlier
// layout's device entries are gone, whether a name was never written) says that the store
// is unavailable, never that a clean-up failed.
TEST_F(LockedKeyring, ALockedDefaultKeyringBesideTheOneThatHoldsTheEntries) {
  keyring_.start(true);
  const std::string sign_in = "signed-in-" + random_hex(8);
  const auto written = run({
      request("device_public_keys", {{"scope", scope_}, {"createIfMissing", true}}),
      request("credential_set", {{"name", auth_name_}, {"value", sign_in}}),
      request("credential_set", {{"name", "openai-api-key"}, {"value", "sk-test-" + random_hex(8)}}),
  });
  for (const auto& reply : written) ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  // The bundle, the sign-in's manifest and chunk, the API key.
  const std::pair<std::size_t, std::size_t> items{4, 0};
  ASSERT_EQ(keyring_.items_of_service("norva-desktop"), items);

  const std::string other = keyring_.create_collection("other");
  keyring_.make_default(other);
  keyring_.lock(other);
  ASSERT_EQ(keyring_.default_collection_locked(), std::optional<bool>(true));

  const std::vector<Row> rows = {
      {"public keys", request("device_public_keys", {{"scope", scope_}, {"createIfMissing", false}}), kUnavailable},
      {"sign-in read", request("credential_get", {{"name", auth_name_}}), Json(sign_in).dump()},
      {"API key read", request("connector_preflight", kPreflight), "null"},
      {"never-written sign-in read", request("credential_get", {{"name", never_name_}}), kUnavailable},
  };
  expect_rows(rows);
  EXPECT_EQ(keyring_.default_collection_locked(), std::optional<bool>(true));
  EXPECT_EQ(keyring_.items_of_service("norva-desktop"), items);
}

// One chunk of a stored sign-in sits in a keyring that is locked (as when the daemon ends
// between the manifest's read and the chunk's, the store cannot answer for it): that is
// no damage, and once that keyring is unlocked the sign-in reads whole.
TEST_F(LockedKeyring, AChunkInALockedKeyringIsNoDamage) {
  keyring_.start(true);
  std::string sign_in(5000, 's');  // three chunks
  sign_in.replace(0, 16, random_hex(8));
  ASSERT_EQ(said(run({request("credential_set", {{"name", auth_name_}, {"value", sign_in}})}).front()), "null");
  const std::string other = keyring_.create_collection("other");
  keyring_.move_item("norva-desktop", chunk_account(auth_name_, "a", 1), other);
  keyring_.lock(other);
  ASSERT_EQ(keyring_.default_collection_locked(), std::optional<bool>(false));
  ASSERT_EQ(keyring_.items_of_service("norva-desktop"), (std::pair<std::size_t, std::size_t>{3, 1}));

  expect_rows({{"sign-in read", request("credential_get", {{"name", auth_name_}}), kUnavailable}});
  keyring_.unlock(other);
  expect_rows({{"sign-in read, all unlocked", request("credential_get", {{"name", auth_name_}}), Json(sign_in).dump()}});
}

// The user unlocks the keyring while a command is under way, at the one moment between an
// entry's two searches (the one with the schema's name, which gnome-keyring cannot match
// on a keyring it loaded locked, and the one without): the program's items, unlocked by
// then, are read or deleted, never taken for absent. The command runs in a child of this
// test program on the test's keyring, whose unlock the child sends just before that
// second search goes out, on the connection that sent the first.
TEST_F(LockedKeyring, AKeyringUnlockedBetweenTheTwoSearchesShowsTheEntries) {
  keyring_.start(true);
  const std::string sign_in = "signed-in-" + random_hex(8);
  const std::string api_key = "sk-test-" + random_hex(8);
  const auto written = run({
      request("device_public_keys", {{"scope", scope_}, {"createIfMissing", true}}),
      request("credential_set", {{"name", auth_name_}, {"value", sign_in}}),
      request("credential_set", {{"name", "openai-api-key"}, {"value", api_key}}),
  });
  for (const auto& reply : written) ASSERT_TRUE(reply.contains("ok")) << reply.dump();

  struct Case {
    const char* what;
    std::string operation;  // the child's request: an operation and its one argument
    std::string argument;
    std::string expected;
    std::size_t items_left;  // of the bundle, the sign-in's manifest and chunk, the API key
  };
  const Case cases[] = {
      {"public keys", "device_public_keys", scope_, written[0]["ok"].dump(), 4},
      {"sign-in read", "credential_get", auth_name_, Json(sign_in).dump(), 4},
      {"API key read (the preflight's)", "read_stored_secret", "openai-api-key", Json(api_key).dump(), 4},
      {"sign-in deletion", "credential_delete", auth_name_, "null", 2},
      {"device deletion", "delete_device_credentials", scope_, "null", 1},
  };
  for (const auto& c : cases) {
    keyring_.stop();
    keyring_.start(false);
    ASSERT_EQ(keyring_.default_collection_locked(), std::optional<bool>(true)) << c.what;
    auto env = keyring_.environment();
    env["NORVA_UNLOCK_CHILD_REQUEST"] = Json{{"operation", c.operation}, {"argument", c.argument}}.dump();
    const auto result = test::run_process({std::filesystem::read_symlink("/proc/self/exe").string(),
                                           "--gtest_filter=LockedKeyringChild.UnlockedBetweenTheTwoSearches"},
                                          {.env = env, .stdin_text = "", .timeout = std::chrono::seconds(120)});
    ASSERT_EQ(result.exit_code, 0) << c.what << "\n" << result.out << result.err;
    const auto line = [&](std::string_view key) {
      const auto at = result.out.find(std::string(key) + ": ");
      if (at == std::string::npos) return std::string("(not said)");
      const auto from = at + key.size() + 2;
      return result.out.substr(from, result.out.find('\n', from) - from);
    };
    ASSERT_EQ(line("unlocked between the searches"), "yes") << c.what << "\n" << result.out;
    EXPECT_EQ(line("reply"), c.expected) << c.what;
    EXPECT_EQ(keyring_.items_of_service("norva-desktop"), (std::pair<std::size_t, std::size_t>{c.items_left, 0}))
        << c.what;
  }
}

// Runs only as the child of the test above, on its keyring: unlocks the keyring just
// before the first search without the schema's name, runs one operation through the
// keyring, and says its reply.
bool g_unlocked_between_searches = false;

TEST(LockedKeyringChild, UnlockedBetweenTheTwoSearches) {
  const char* text = std::getenv("NORVA_UNLOCK_CHILD_REQUEST");
  if (text == nullptr) GTEST_SKIP() << "child of LockedKeyring.AKeyringUnlockedBetweenTheTwoSearchesShowsTheEntries";
  const Json child_request = Json::parse(text);
  const auto operation = child_request["operation"].get<std::string>();
  const auto argument = child_request["argument"].get<std::string>();
  platform::set_credential_backend_for_testing(platform::make_libsecret_backend());
  platform::set_second_search_hook_for_testing([] {
    if (g_unlocked_between_searches) return;
    // libsecret's connection: the session bus shared by the process.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    test::RestartableKeyring::unlock_on(bus);
    g_object_unref(bus);
    g_unlocked_between_searches = true;
  });
  const auto code = [](const auto& result) { return result.error().str(); };
  std::string reply;
  if (operation == "device_public_keys") {
    auto keys = device_public_keys(argument, false);
    reply = keys ? keys->to_json().dump() : code(keys);
  } else if (operation == "credential_get" || operation == "read_stored_secret") {
    auto value = operation == "credential_get" ? credential_get(argument) : read_stored_secret(argument);
    reply = !value ? code(value) : *value ? Json(**value).dump() : "null";
  } else if (operation == "credential_delete" || operation == "delete_device_credentials") {
    auto done = operation == "credential_delete" ? credential_delete(argument) : delete_device_credentials(argument);
    reply = done ? "null" : code(done);
  } else {
    FAIL() << "no such operation: " << operation;
  }
  platform::set_second_search_hook_for_testing(nullptr);
  std::printf("unlocked between the searches: %s\n", g_unlocked_between_searches ? "yes" : "no");
  std::printf("reply: %s\n", reply.c_str());
}

}  // namespace
}  // namespace norva::credentials
