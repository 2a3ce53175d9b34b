// The credential and device commands end to end: the real program (norva-command-host)
// against the headless session's keyring, a sign-in session stored in chunks, read
// back and deleted, and a device signature that the reference implementation verifies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "credentials/chunked_secret.hpp"
#include "credentials/credential_store.hpp"
#include "platform/base64.hpp"
#include "platform/credential_backend.hpp"
#include "platform/json.hpp"
#include "support/test_support.hpp"

namespace norva::credentials {
namespace {

using json::Json;

using test::random_hex;

// Fixture that runs the built norva-command-host as a child process, feeding it one JSON request
// per line on standard input and collecting the JSON replies it prints on standard output.
class CommandHost : public ::testing::Test {
 protected:
  // The backend is switched to libsecret so that the checks made in this test process, through
  // read_chunk_manifest and credential_entry, look at the same keyring the child host writes to.
  void SetUp() override {
    if (std::getenv("NORVA_IN_HEADLESS_SESSION") == nullptr) {
      GTEST_SKIP() << "needs scripts/headless-session.sh (Secret Service)";
    }
    // These tests look at the real keyring, whatever another test installed.
    platform::set_credential_backend_for_testing(platform::make_libsecret_backend());
  }
  void TearDown() override { platform::set_credential_backend_for_testing(nullptr); }

  // Runs one host over these requests; the replies by id.
  std::map<int, Json> run(const std::vector<Json>& requests) { return run_in(data_ / "data", requests); }

  // The same with the host's data folder (and so its instance lock) at `data_home`.
  std::map<int, Json> run_in(const std::filesystem::path& data_home, const std::vector<Json>& requests) {
    // Each request gets its position as its id, so the caller indexes replies by the order it
    // passed them: the third request is sent with id 2 and comes back as replies[2].
    std::string input;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      Json line = requests[i];
      line["id"] = static_cast<int>(i);
      input += line.dump() + "\n";
    }
    // Only XDG_DATA_HOME is replaced in a copy of the current environment, so two hosts given
    // different folders do not wait on each other's instance lock but still share the session's
    // keyring.
    auto env = test::current_environment();
    env["XDG_DATA_HOME"] = data_home.string();  // its own instance lock
    auto result = test::run_process({(test::build_dir() / "norva-command-host").string()},
                                    {.env = env, .stdin_text = input, .timeout = std::chrono::seconds(120)});
    // EXPECT rather than ASSERT, so that whatever the host did print is still parsed and shown by
    // the checks below.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<int, Json> replies;
    std::istringstream lines(result.out);
    // Replies are keyed by their id, so a missing or repeated id leaves the map smaller than the
    // request list, which the size check below reports.
    for (std::string text; std::getline(lines, text);) {
      Json reply = Json::parse(text);
      replies[reply["id"].get<int>()] = reply;
    }
    EXPECT_EQ(replies.size(), requests.size()) << result.out;
    // Secrets never reach standard error.
    EXPECT_EQ(result.err.find(secret_marker_), std::string::npos);
    return replies;
  }

  // Builds the command object without an id; run_in adds it.
  static Json request(std::string_view cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }

  // Temporary root; run() uses its "data" folder, and the two-host tests use "first" and "second"
  // below it.
  test::TempDir data_;
  // Random per fixture and placed at the start of stored values, so finding it on standard error
  // would mean a secret leaked.
  std::string secret_marker_ = "secret-" + random_hex(8);
};

TEST_F(CommandHost, SessionStoredInChunksReadBackAndDeleted) {
  // The random suffix keeps runs apart in the real, shared keyring.
  const std::string name = "supabase-auth:host-" + random_hex(6);
  std::string value = secret_marker_;
  while (value.size() < 5000) value += "-session-" + random_hex(4);

  auto set = run({request("credential_set", {{"name", name}, {"value", value}})});
  EXPECT_EQ(set[0].dump(), R"({"id":0,"ok":null})");

  // Three chunks in slot "a" of the real keyring, behind a manifest.
  auto manifest = read_chunk_manifest(name);
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->slot, "a");
  EXPECT_EQ((*manifest)->chunk_count, 3u);
  EXPECT_EQ((*manifest)->byte_length, value.size());
  // Chunk index 2 is the third and last chunk.
  EXPECT_TRUE(credential_entry(chunk_account(name, "a", 2))->read_bytes());

  // One host handles these in order, so each reply sees the effect of the requests before it; the
  // second delete shows that deleting a missing secret still succeeds.
  auto replies = run({
      request("credential_get", {{"name", name}}),
      request("credential_set", {{"name", name}, {"value", value + "2"}}),
      request("credential_get", {{"name", name}}),
      request("credential_delete", {{"name", name}}),
      request("credential_get", {{"name", name}}),
      request("credential_delete", {{"name", name}}),
      request("credential_get", {{"name", "openai-api-key"}}),
  });
  EXPECT_EQ(replies[0]["ok"], value);
  EXPECT_EQ(replies[1]["ok"], nullptr);
  EXPECT_EQ(replies[2]["ok"], value + "2");
  EXPECT_EQ(replies[3]["ok"], nullptr);
  EXPECT_EQ(replies[4].dump(), R"({"id":4,"ok":null})");
  EXPECT_EQ(replies[5]["ok"], nullptr);
  // The API key can be stored but never read back through the host.
  EXPECT_EQ(replies[6]["err"], "credential_read_forbidden");

  EXPECT_FALSE(*read_chunk_manifest(name));
  // The rewrite in the second run may have put the value in the other slot, so chunk 0 of both
  // slots is checked as absent.
  for (const char* slot : {"a", "b"}) {
    EXPECT_EQ(credential_entry(chunk_account(name, slot, 0))->read_bytes().error(), platform::StoreError::absent);
  }
}

TEST_F(CommandHost, DeviceSignsAPayloadThatTheReferenceVerifies) {
  const std::string scope = random_hex(32);
  // The explicit length of 16 ("proof payload " is 14 bytes, plus two control bytes) keeps the
  // payload byte exact before it is encoded.
  const std::string payload_b64 = base64::encode(std::string("proof payload \x01\x02", 16));
  auto replies = run({
      request("device_public_keys", {{"scope", scope}, {"createIfMissing", true}}),
      request("sign_with_device_key", {{"payloadB64", payload_b64}, {"scope", scope}}),
      request("next_proof_counter", {{"scope", scope}}),
      request("next_proof_counter", {{"scope", scope}}),
      request("delete_device_credentials", {{"scope", scope}}),
      request("sign_with_device_key", {{"payloadB64", payload_b64}, {"scope", scope}}),
  });
  ASSERT_TRUE(replies[0].contains("ok")) << replies[0].dump();
  const Json& keys = replies[0]["ok"];
  EXPECT_EQ(keys.size(), 2u);
  // The counter starts at 1 for a fresh scope and goes up by one per request.
  EXPECT_EQ(replies[2]["ok"], 1);
  EXPECT_EQ(replies[3]["ok"], 2);
  EXPECT_EQ(replies[4]["ok"], nullptr);
  // Once the credentials are deleted, signing for the scope is refused rather than creating new
  // keys.
  EXPECT_EQ(replies[5]["err"], "device_credentials_missing");

  // The reference script takes an array of operations on standard input and answers with an array
  // of results in the same order.
  const Json verify = Json::array({{{"op", "verify"},
                                    {"public_b64", keys["signing_public_key_b64"]},
                                    {"message_b64", payload_b64},
                                    {"signature_b64", replies[1]["ok"]}}});
  // Found next to this file, which works whatever environment the runner passes.
  const auto script = std::filesystem::path(__FILE__).parent_path() / "reference_crypto.py";
  auto checked = test::run_process({"/usr/bin/python3", script.string()},
                                   {.env = test::current_environment(), .stdin_text = verify.dump()});
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(Json::parse(checked.out)[0]["ok"], true);
}

// Two instances with data folders of their own share the session's keyring: their
// read-modify-write steps must not interleave.
TEST_F(CommandHost, TwoHostsOnOneKeyringNeverHandOutOneCounterTwice) {
  const std::string scope = random_hex(32);
  // Keys are created in a run of their own first, so that neither racing host finds the scope
  // without credentials.
  auto created = run({request("device_public_keys", {{"scope", scope}, {"createIfMissing", true}})});
  ASSERT_TRUE(created[0].contains("ok")) << created[0].dump();
  constexpr std::size_t kEach = 100;
  const std::vector<Json> burst(kEach, request("next_proof_counter", {{"scope", scope}}));
  std::map<int, Json> replies[2];
  // The second host runs on a thread while the first runs here, so the two processes overlap and
  // compete for the same keyring entries.
  std::thread second([&] { replies[1] = run_in(data_ / "second", burst); });
  replies[0] = run_in(data_ / "first", burst);
  second.join();
  std::set<std::uint64_t> counters;
  for (const auto& host : replies) {
    for (const auto& [id, reply] : host) {
      ASSERT_TRUE(reply.contains("ok") && reply["ok"].is_number_unsigned()) << reply.dump();
      counters.insert(reply["ok"].get<std::uint64_t>());
    }
  }
  // 200 distinct values from 200 requests means no counter was handed out twice.
  EXPECT_EQ(counters.size(), 2 * kEach);
  // With counters starting at 1, 200 distinct values whose largest is 200 are exactly 1 to 200, so
  // no increment was lost either.
  EXPECT_EQ(*counters.rbegin(), 2 * kEach);
  // Cleanup of the shared keyring.
  run({request("delete_device_credentials", {{"scope", scope}})});
}

TEST_F(CommandHost, TwoHostsOverwritingOneSecretOnlyEverReadAWholeValue) {
  const std::string name = "supabase-auth:race-" + random_hex(6);
  // Full-size values, so that every write switches all chunks of a slot.
  const auto value = [&](char host, int round) {
    std::string v = secret_marker_ + host + std::to_string(round) + "-";
    v.resize(kMaxChunkedLength, host);
    return v;
  };
  std::set<std::string> written{value('i', 0)};
  // Seeded before the race, so every read finds some whole value even if it runs before any racing
  // write.
  auto first = run({request("credential_set", {{"name", name}, {"value", value('i', 0)}})});
  ASSERT_EQ(first[0].dump(), R"({"id":0,"ok":null})");

  constexpr int kRounds = 3;
  std::vector<Json> requests[2];
  for (int h = 0; h < 2; ++h) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string v = value(static_cast<char>('a' + h), round);
      written.insert(v);
      // Set and get alternate, so even ids are writes and odd ids are reads in each host's reply
      // map.
      requests[h].push_back(request("credential_set", {{"name", name}, {"value", v}}));
      requests[h].push_back(request("credential_get", {{"name", name}}));
    }
  }
  std::map<int, Json> replies[2];
  std::thread second([&] { replies[1] = run_in(data_ / "second", requests[1]); });
  replies[0] = run_in(data_ / "first", requests[0]);
  second.join();
  for (const auto& host : replies) {
    for (const auto& [id, reply] : host) {
      if (id % 2 == 0) {
        EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_null())
            << "write " << id << ": " << reply.dump().substr(0, 200);
      } else {
        ASSERT_TRUE(reply.contains("ok") && reply["ok"].is_string())
            << "read " << id << ": " << reply.dump().substr(0, 200);
        // A read must equal one complete value written by either host, never a mix of chunks from
        // two writes.
        EXPECT_TRUE(written.contains(reply["ok"].get<std::string>())) << "read " << id << " is no written value";
      }
    }
  }
  // After both hosts finish, the value left must still be whole; the delete clears the shared
  // keyring.
  auto last = run({request("credential_get", {{"name", name}}), request("credential_delete", {{"name", name}})});
  ASSERT_TRUE(last[0]["ok"].is_string()) << last[0].dump().substr(0, 200);
  EXPECT_TRUE(written.contains(last[0]["ok"].get<std::string>()));
}

}  // namespace
}  // namespace norva::credentials
