// The journal store: scope keys and folders, entry naming, and phase files that refuse
// every kind of tampering.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "customer_journal/journal_fixture.hpp"
#include "customer_journal/json_values.hpp"

namespace norva::customer::testing {
namespace {

namespace fs = std::filesystem;
using fixture::valid_turn;

// The first open writes a 32-byte key under the scope's account and creates the scope folder. A
// second open reuses both and derives the same entry id and request hash.
TEST_F(JournalTest, FirstUseMakesKeyAndFolderAndReopensTheSameEntry) {
  const Json turn = valid_turn();
  ASSERT_FALSE(store->raw(credentials::kServiceName, key_account(turn)));
  auto first = open(turn);
  auto key = store->raw(credentials::kServiceName, key_account(turn));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_TRUE(fs::is_directory(scope_folder(turn)));
  auto second = open(turn);
  EXPECT_EQ(second.entry_id, first.entry_id);
  EXPECT_EQ(second.request_sha256, first.request_sha256);
  // The key bytes are unchanged after the second open, so reopening does not replace the key.
  EXPECT_EQ(*store->raw(credentials::kServiceName, key_account(turn)), *key);
}

// Each case starts from a renewed credential store and no journal root. It arranges one broken
// condition, then opens the valid turn and expects one error code.
TEST_F(JournalTest, OpeningRefusals) {
  const Json turn = valid_turn();
  struct Case {
    const char* name;
    std::function<void(JournalTest&)> arrange;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"key deleted, folder kept",
       [&](JournalTest& t) {
         t.open(turn);
         // Deleting the key while the folder remains gives key_missing. The check after the open
         // shows that opening does not create a replacement key.
         t.store->remove(credentials::kServiceName, t.key_account(turn));
       },
       "connector_journal_key_missing"},
      {"file at the scope path, key present",
       [&](JournalTest& t) {
         t.open(turn);
         fs::remove_all(t.scope_folder(turn));
         // With the key present, a plain file where the folder belongs is an I/O failure. In the
         // next case, with no key, the missing key is reported instead.
         test::write_file(t.scope_folder(turn), "x");
       },
       "connector_journal_io_failed"},
      {"file at the scope path, no key",
       [&](JournalTest& t) {
         // The root is created first so that the file can be written at the scope path.
         fs::create_directories(t.root());
         test::write_file(t.scope_folder(turn), "x");
       },
       "connector_journal_key_missing"},
      {"link to a folder at the scope path, key present",
       [&](JournalTest& t) {
         t.open(turn);
         fs::remove_all(t.scope_folder(turn));
         fs::create_directories(t.dir.path() / "elsewhere");
         // A symbolic link to a real folder at the scope path is refused as invalid.
         fs::create_directory_symlink(t.dir.path() / "elsewhere", t.scope_folder(turn));
       },
       "connector_journal_invalid"},
      {"stored key of 16 bytes",
       [&](JournalTest& t) {
         // A stored key of 16 bytes is refused as invalid; the first test shows that a newly
         // created key has 32 bytes.
         t.store->put_raw(credentials::kServiceName, t.key_account(turn), std::string(16, 'k'), false);
       },
       "connector_journal_invalid"},
      {"key read fails",
       [&](JournalTest& t) { t.store->fail(platform::MemoryCredentialBackend::Op::read_bytes, t.key_account(turn)); },
       "credential_store_unavailable"},
      {"key write fails",
       [&](JournalTest& t) { t.store->fail(platform::MemoryCredentialBackend::Op::write_bytes, t.key_account(turn)); },
       "credential_store_unavailable"},
      {"broken turn touches nothing", [&](JournalTest&) {}, "connector_turn_contract_invalid"},
  };
  for (const auto& c : cases) {
    // renew replaces the backend, so keys and injected failures from earlier cases do not carry
    // over.
    store = credentials_.renew();
    fs::remove_all(root());
    c.arrange(*this);
    const auto key_before = store->raw(credentials::kServiceName, key_account(turn));
    Json used = turn;
    // Only this case bends the turn, and only for the open call; key_account(turn) keeps using the
    // valid turn so that its digest can be computed.
    if (std::string(c.name) == "broken turn touches nothing") used["phase"] = "x";
    EXPECT_EQ(code_of(open_customer_journal("openai_api", used)), c.expected) << c.name;
    // The key is compared before and after the open, except in the cases where key access is made
    // to fail.
    if (std::string(c.expected) != "credential_store_unavailable") {
      EXPECT_EQ(store->raw(credentials::kServiceName, key_account(turn)), key_before) << c.name;
    }
    // In these two cases no key exists afterwards: opening neither creates a key for a broken turn
    // nor recreates a deleted one.
    if (std::string(c.name) == "broken turn touches nothing" || std::string(c.name) == "key deleted, folder kept") {
      EXPECT_FALSE(store->raw(credentials::kServiceName, key_account(turn))) << c.name;
    }
  }
}

// Case is folded in the identity for the folder and the entry id, but not for the request hash,
// which covers the turn as given.
TEST_F(JournalTest, CaseOfIdentityAndIdempotencyKey) {
  const Json turn = valid_turn();
  Json upper = turn;
  upper["tenant_id"] = "AAAAAAAA-1111-4111-8111-111111111111";
  Json lower = turn;
  lower["tenant_id"] = "aaaaaaaa-1111-4111-8111-111111111111";
  auto a = open(lower);
  auto b = open(upper);
  EXPECT_EQ(a.scope_folder, b.scope_folder);
  EXPECT_EQ(a.entry_id, b.entry_id);
  EXPECT_NE(a.request_sha256, b.request_sha256);
  ASSERT_TRUE(write_journal_phase(a, kPhaseStarted, nullptr));
  // A record written through the lower-case entry fails its binding check when read through the
  // upper-case one, because their hashes differ.
  EXPECT_EQ(code_of(read_journal_phase(b, kPhaseStarted)), "connector_journal_binding_mismatch");

  Json other_key = lower;
  other_key["idempotency_key"] = "TURN-77777777-0000-4000-8000-000000000001";
  // A different idempotency key yields a different entry id.
  EXPECT_NE(open(other_key).entry_id, a.entry_id);

  Json changed_body = lower;
  // Changing the body keeps the entry id but changes the request hash, so the earlier started
  // record no longer binds.
  changed_body["body"]["max_output_tokens"] = 999;
  auto c = open(changed_body);
  EXPECT_EQ(c.entry_id, a.entry_id);
  EXPECT_EQ(code_of(read_journal_phase(c, kPhaseStarted)), "connector_journal_binding_mismatch");
}

// Each case writes started records for e and other, alters e's files, then reads one phase through
// e and expects one code.
TEST_F(JournalTest, TamperedPhaseFiles) {
  struct Case {
    const char* name;
    // Changes the files of entry `e` (started written) using entry `other` if needed.
    std::function<void(const CustomerJournalEntry& e, const CustomerJournalEntry& other)> tamper;
    const char* phase;  // the phase read afterwards, through `e`
    const char* expected;
  };
  // The rename and copy cases leave the bytes intact. They fail authentication only because sealed
  // data is bound to an entry and a phase, as forge shows.
  auto started = [](const CustomerJournalEntry& e) { return phase_path(e, kPhaseStarted); };
  const std::vector<Case> cases = {
      {"untouched", [](auto&, auto&) {}, "started", "ok"},
      {"flipped byte in the ciphertext",
       [&](auto& e, auto&) {
         auto bytes = test::read_file(started(e));
         // Offset 20 lies past the 3-byte prefix and the 12-byte nonce, inside the sealed bytes.
         bytes[20] = static_cast<char>(bytes[20] ^ 1);
         fs::remove(started(e));
         test::write_file(started(e), bytes);
       },
       "started", "connector_journal_authentication_failed"},
      {"flipped byte in the nonce",
       [&](auto& e, auto&) {
         auto bytes = test::read_file(started(e));
         // Offset 3 is the first byte of the nonce.
         bytes[3] = static_cast<char>(bytes[3] ^ 0x80);
         fs::remove(started(e));
         test::write_file(started(e), bytes);
       },
       "started", "connector_journal_authentication_failed"},
      {"started renamed to completed", [&](auto& e, auto&) { fs::rename(started(e), phase_path(e, kPhaseCompleted)); },
       "completed", "connector_journal_authentication_failed"},
      {"copied to another entry",
       [&](auto& e, auto& other) { fs::copy_file(started(other), started(e), fs::copy_options::overwrite_existing); },
       "started", "connector_journal_authentication_failed"},
      {"30 bytes",
       [&](auto& e, auto&) {
         fs::remove(started(e));
         // 3 + 27 = 30 bytes. The code is invalid rather than an authentication failure, so this
         // size is refused before decryption is tried.
         test::write_file(started(e), "CJ1" + std::string(27, 'x'));
       },
       "started", "connector_journal_invalid"},
      {"2,101,249 bytes",
       [&](auto& e, auto&) {
         fs::remove(started(e));
         // 3 + 2,101,246 = 2,101,249 bytes, which is likewise refused as invalid.
         test::write_file(started(e), "CJ1" + std::string(2'101'246, 'x'));
       },
       "started", "connector_journal_invalid"},
      {"no CJ1 prefix",
       [&](auto& e, auto&) {
         auto bytes = test::read_file(started(e));
         // Offset 2 is the '1' of the prefix, so the prefix becomes CJ2.
         bytes[2] = '2';
         fs::remove(started(e));
         test::write_file(started(e), bytes);
       },
       "started", "connector_journal_invalid"},
      {"a folder at the phase path",
       [&](auto& e, auto&) {
         fs::remove(started(e));
         fs::create_directory(started(e));
       },
       "started", "connector_journal_invalid"},
      {"a link at the phase path",
       [&](auto& e, auto& other) {
         fs::remove(started(e));
         // The link targets other's real started file, yet a link at the phase path is refused as
         // invalid.
         fs::create_symlink(started(other), started(e));
       },
       "started", "connector_journal_invalid"},
      {"record with an extra member",
       [&](auto& e, auto&) {
         fs::remove(started(e));
         // Forged records authenticate, so these cases reach the record rules; here an extra
         // member makes the record invalid.
         test::write_file(started(e), forge(e, "started",
                                            R"({"phase":"started","request_sha256":")" + e.request_sha256 +
                                                R"(","reply":null,"x":1})"));
       },
       "started", "connector_journal_invalid"},
      {"started record with a reply",
       [&](auto& e, auto&) {
         fs::remove(started(e));
         test::write_file(
             started(e),
             forge(e, "started", R"({"phase":"started","request_sha256":")" + e.request_sha256 + R"(","reply":{}})"));
       },
       "started", "connector_journal_invalid"},
      {"completed record with an array reply",
       [&](auto& e, auto&) {
         // No completed file exists yet, so this one is written without removing anything first.
         test::write_file(phase_path(e, kPhaseCompleted),
                          forge(e, "completed",
                                R"({"reply":[],"request_sha256":")" + e.request_sha256 + R"(","phase":"completed"})"));
       },
       "completed", "connector_journal_invalid"},
      {"record naming another phase",
       [&](auto& e, auto&) {
         fs::remove(started(e));
         // The record is sealed as started but names completed inside, so authentication passes
         // and the binding check fails.
         test::write_file(
             started(e), forge(e, "started",
                               R"({"phase":"completed","request_sha256":")" + e.request_sha256 + R"(","reply":null})"));
       },
       "started", "connector_journal_binding_mismatch"},
      {"record without a reply reads as null, white space allowed",
       [&](auto& e, auto&) {
         fs::remove(started(e));
         // A missing reply member reads as null, and white space and any member order inside the
         // record are accepted.
         test::write_file(
             started(e),
             forge(e, "started", "{ \"request_sha256\" : \"" + e.request_sha256 + "\",\n \"phase\":\"started\" }"));
       },
       "started", "ok"},
  };
  // n starts at 1, so e takes turns from 2 upward and other takes turns from 1002 upward; the two
  // never share an entry.
  int n = 1;
  for (const auto& c : cases) {
    auto e = open(valid_turn(++n));
    auto other = open(valid_turn(1000 + n));
    ASSERT_TRUE(write_journal_phase(e, kPhaseStarted, nullptr));
    ASSERT_TRUE(write_journal_phase(other, kPhaseStarted, nullptr));
    c.tamper(e, other);
    EXPECT_EQ(code_of(read_journal_phase(e, c.phase)), c.expected) << c.name;
  }
}

TEST_F(JournalTest, PlaintextBoundAndNoReplacement) {
  auto e = open(valid_turn());
  // {"phase":"completed","request_sha256":"<64>","reply":{"content":"<pad>"}}
  const std::size_t overhead =
      std::string(R"({"phase":"completed","request_sha256":"","reply":{"content":""}})").size() + 64;
  Json reply = {{"content", std::string(kMaxPhasePlaintextBytes - overhead + 1, 'p')}};
  // One byte over the limit is refused and leaves no file behind.
  EXPECT_EQ(code_of(write_journal_phase(e, kPhaseCompleted, reply)), "connector_journal_invalid");
  EXPECT_FALSE(fs::exists(phase_path(e, kPhaseCompleted)));
  reply["content"] = std::string(kMaxPhasePlaintextBytes - overhead, 'p');
  ASSERT_TRUE(write_journal_phase(e, kPhaseCompleted, reply));
  // At the plaintext limit, the file is exactly the file size limit.
  EXPECT_EQ(fs::file_size(phase_path(e, kPhaseCompleted)), kMaxPhaseFileBytes);
  auto back = read_journal_phase(e, kPhaseCompleted);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(json_equal((*back)->reply, reply));

  const auto before = test::read_file(phase_path(e, kPhaseCompleted));
  // A second write of a different completed reply is a conflict. The stored file stays the same
  // byte for byte, and no temporary file is left in the folder.
  EXPECT_EQ(code_of(write_journal_phase(e, kPhaseCompleted, Json{{"content", 1}})), "connector_journal_conflict");
  EXPECT_EQ(test::read_file(phase_path(e, kPhaseCompleted)), before);
  for (const auto& item : fs::directory_iterator(e.scope_folder)) {
    EXPECT_FALSE(item.path().string().ends_with(".tmp")) << item.path();
  }
}

TEST_F(JournalTest, EveryWriteDrawsANewNonce) {
  // a and b open the same turn, so they share the same entry and key. Removing a's file lets b
  // write afresh instead of conflicting.
  auto a = open(valid_turn(1));
  auto b = open(valid_turn(1));
  ASSERT_TRUE(write_journal_phase(a, kPhaseStarted, nullptr));
  const auto first = test::read_file(phase_path(a, kPhaseStarted));
  fs::remove(phase_path(a, kPhaseStarted));
  ASSERT_TRUE(write_journal_phase(b, kPhaseStarted, nullptr));
  const auto second = test::read_file(phase_path(b, kPhaseStarted));
  // The same plaintext gives the same size. Bytes 3 to 14 are the nonce and the sealed data starts
  // at byte 15; both parts must differ between the two writes.
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first.substr(3, 12), second.substr(3, 12));
  EXPECT_NE(first.substr(15), second.substr(15));
  // Nothing of the record is on disk in the clear.
  EXPECT_EQ(first.find(a.request_sha256), std::string::npos);
  // The search starts at offset 3 to skip the prefix.
  EXPECT_EQ(first.find("started", 3), std::string::npos);
}

}  // namespace
}  // namespace norva::customer::testing
