/*
 * Tests the credential store's public functions against the fresh in-memory backend and lock that
 * CredentialTest installs for each test. The checks cover name mapping, the value limits for each
 * credential family, and the read policy of get. They also cover delete across the manifest and
 * both chunk slots, and how injected backend failures turn into error codes. Table tests reset the
 * lock before each case and poison it for some cases, so the expected code shows which check runs
 * first. For set, the name family is checked first, then the value, then the session suffix, then
 * the lock. The lock tests show that one holder that unwinds abnormally makes every later
 * operation answer credential_store_unavailable.
 */
#include "credentials/credential_store.hpp"

#include <thread>

#include "credentials/chunked_secret.hpp"
#include "credentials/credential_fixture.hpp"

namespace norva::credentials::testing {
namespace {

// Session name shared by most tests below.
const std::string kAuth = "supabase-auth:session-1";
const std::string kSuffixChars = "abcXYZ019-_.";

// Cycles through kSuffixChars, so suffix_of(14) is "abcXYZ019-_.ab"; this gives suffixes of an
// exact length built only from accepted characters.
std::string suffix_of(std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += kSuffixChars[i % kSuffixChars.size()];
  return out;
}

using CredentialNames = CredentialTest;

// The API key maps to its own account name, while a session name maps to itself. The suffix is 1
// to 200 characters from the accepted set. Matching is case sensitive and exact, and device names
// and raw account names are not mappable. The embedded-NUL case needs its explicit length of 17
// (14 for the prefix, 3 for "a\0b").
TEST_F(CredentialNames, MapCredentialName) {
  struct Case {
    std::string name;
    std::string expected;  // the account, or the error code
  };
  const std::string scope(64, 'a');
  const Case cases[] = {
      {"openai-api-key", "norva.openai_api_key"},
      {"supabase-auth:x", "supabase-auth:x"},
      {"supabase-auth:" + suffix_of(200), "supabase-auth:" + suffix_of(200)},
      {"supabase-auth:" + suffix_of(201), "credential_name_forbidden"},
      {"supabase-auth:", "credential_name_forbidden"},
      {"supabase-auth:a b", "credential_name_forbidden"},
      {"supabase-auth:a/b", "credential_name_forbidden"},
      {"supabase-auth:a:b", "credential_name_forbidden"},
      {"supabase-auth:\xc3\xa9", "credential_name_forbidden"},
      {std::string("supabase-auth:a\0b", 17), "credential_name_forbidden"},
      {"Supabase-auth:x", "credential_name_forbidden"},
      {"SUPABASE-AUTH:x", "credential_name_forbidden"},
      {"OPENAI-API-KEY", "credential_name_forbidden"},
      {"openai-api-key ", "credential_name_forbidden"},
      {"norva.openai_api_key", "credential_name_forbidden"},
      {"device-v2:" + scope, "credential_name_forbidden"},
      {"device-ed25519", "credential_name_forbidden"},
      {"", "credential_name_forbidden"},
  };
  for (const auto& c : cases) {
    auto account = map_credential_name(c.name);
    EXPECT_EQ(account ? *account : account.error().str(), c.expected) << c.name;
  }
}

using CredentialSet = CredentialTest;

// An API key takes 1 to 512 bytes and a session 1 to 65536, without NUL in either case. The case
// order shows that a name outside both families fails first, then the value, then a bad session
// suffix, and only then the poisoned lock.
TEST_F(CredentialSet, LimitsAndCheckOrder) {
  struct Case {
    std::string name;
    std::string value;
    bool poisoned;
    std::string expected;
  };
  const std::string bad_suffix = "supabase-auth:bad/suffix";
  const Case cases[] = {
      {"openai-api-key", "k", false, "ok"},
      {"openai-api-key", std::string(512, 'k'), false, "ok"},
      {"openai-api-key", "", false, "credential_value_invalid"},
      {"openai-api-key", std::string(513, 'k'), false, "credential_value_invalid"},
      {"openai-api-key", std::string("a\0b", 3), false, "credential_value_invalid"},
      {kAuth, "v", false, "ok"},
      {kAuth, std::string(65536, 'v'), false, "ok"},
      {kAuth, std::string(65537, 'v'), false, "credential_value_invalid"},
      {kAuth, "", false, "credential_value_invalid"},
      {kAuth, std::string("\0", 1), false, "credential_value_invalid"},
      // The value is judged before the suffix.
      {bad_suffix, std::string(65537, 'v'), false, "credential_value_invalid"},
      {bad_suffix, "", false, "credential_value_invalid"},
      {bad_suffix, "v", false, "credential_name_forbidden"},
      {"supabase-auth:", "v", false, "credential_name_forbidden"},
      {"supabase-auth:" + suffix_of(201), "v", false, "credential_name_forbidden"},
      // A name outside both families is refused before the value is looked at.
      {"OPENAI-API-KEY", "", false, "credential_name_forbidden"},
      {"Supabase-auth:x", "v", false, "credential_name_forbidden"},
      {"device-v2:" + std::string(64, 'a'), "v", false, "credential_name_forbidden"},
      {"norva.openai_api_key", "v", false, "credential_name_forbidden"},
      // Only then the lock.
      {"openai-api-key", "k", true, "credential_store_unavailable"},
      {kAuth, "v", true, "credential_store_unavailable"},
      {kAuth, "", true, "credential_value_invalid"},
      {bad_suffix, "v", true, "credential_name_forbidden"},
  };
  for (const auto& c : cases) {
    // Reset before every case, so a case that poisoned the lock does not decide the next one.
    reset_credential_lock_for_testing();
    if (c.poisoned) poison_lock();
    EXPECT_EQ(code_of(credential_set(c.name, c.value)), c.expected) << c.name << " / " << c.value.size();
  }
}

TEST_F(CredentialSet, ApiKeyIsOneTextEntryReplacedInPlace) {
  ASSERT_TRUE(credential_set("openai-api-key", "sk-first"));
  ASSERT_TRUE(credential_set("openai-api-key", "sk-second"));
  EXPECT_EQ(raw("norva.openai_api_key"), "sk-second");
  // One entry in the store means the API key is written as a single text entry, not chunked.
  EXPECT_EQ(store->size(), 1u);
  store->fail(Op::write_text, "norva.openai_api_key");
  // A failed write leaves the previous key in place.
  EXPECT_EQ(code_of(credential_set("openai-api-key", "sk-third")), "credential_store_unavailable");
  EXPECT_EQ(raw("norva.openai_api_key"), "sk-second");
  store->clear_faults();
  store->fail(Op::form, "norva.openai_api_key");
  EXPECT_EQ(code_of(credential_set("openai-api-key", "sk-third")), "credential_store_unavailable");
}

using CredentialGet = CredentialTest;

// Any name that is not a session name is refused with credential_read_forbidden, even the API
// key's own account name. A session suffix is then judged by the name policy, and the lock is
// taken only after both checks pass.
TEST_F(CredentialGet, PolicyAndCheckOrder) {
  ASSERT_TRUE(credential_set("openai-api-key", "sk-secret"));
  ASSERT_TRUE(credential_set(kAuth, "session text"));
  struct Case {
    std::string name;
    bool poisoned;
    std::string expected;  // the text, "null", or the error code
  };
  const Case cases[] = {
      {kAuth, false, "session text"},
      {"supabase-auth:never-stored", false, "null"},
      {"openai-api-key", false, "credential_read_forbidden"},
      {"OPENAI-API-KEY", false, "credential_read_forbidden"},
      {"Supabase-auth:session-1", false, "credential_read_forbidden"},
      {"device-v2:" + std::string(64, 'a'), false, "credential_read_forbidden"},
      {"norva.openai_api_key", false, "credential_read_forbidden"},
      {"supabase-auth:", false, "credential_name_forbidden"},
      {"supabase-auth:a/b", false, "credential_name_forbidden"},
      // The prefix test and the name policy come before the lock.
      {"openai-api-key", true, "credential_read_forbidden"},
      {"supabase-auth:a/b", true, "credential_name_forbidden"},
      {kAuth, true, "credential_store_unavailable"},
      {"supabase-auth:never-stored", true, "credential_store_unavailable"},
  };
  for (const auto& c : cases) {
    reset_credential_lock_for_testing();
    if (c.poisoned) poison_lock();
    auto got = credential_get(c.name);
    // Folds the three outcomes into one string: the error code, "null" for an absent secret, or
    // the text.
    std::string outcome = !got ? got.error().str() : (*got ? **got : "null");
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
}

TEST_F(CredentialGet, StoreFailuresAndNonUtf8Content) {
  ASSERT_TRUE(credential_set(kAuth, "session text"));
  // The count of 1 makes the fault fire once, so after the read and form failures the third get
  // succeeds with the stored text.
  store->fail(Op::read_bytes, kAuth, 1);
  EXPECT_EQ(code_of(credential_get(kAuth)), "credential_store_unavailable");
  store->fail(Op::form, kAuth, 1);
  EXPECT_EQ(code_of(credential_get(kAuth)), "credential_store_unavailable");
  EXPECT_EQ(**credential_get(kAuth), "session text");

  // Bytes that passed every chunk check but are not UTF-8 text.
  ASSERT_TRUE(write_chunked_secret(kAuth, std::vector<std::uint8_t>{'o', 'k', 0xff}));
  EXPECT_EQ(code_of(credential_get(kAuth)), "credential_store_invalid");
}

using CredentialDelete = CredentialTest;

TEST_F(CredentialDelete, Table) {
  struct Case {
    std::string name;
    bool poisoned;
    std::string expected;
  };
  const Case cases[] = {
      {"openai-api-key", false, "ok"},
      {kAuth, false, "ok"},
      {"supabase-auth:nothing-here", false, "ok"},
      {"OPENAI-API-KEY", false, "credential_name_forbidden"},
      {"device-v2:" + std::string(64, 'a'), false, "credential_name_forbidden"},
      {"supabase-auth:", false, "credential_name_forbidden"},
      {"openai-api-key", true, "credential_store_unavailable"},
      {"device-ed25519", true, "credential_name_forbidden"},
  };
  for (const auto& c : cases) {
    reset_credential_lock_for_testing();
    // Both credentials are re-created for every case, so each delete starts from the same store
    // contents.
    ASSERT_TRUE(credential_set("openai-api-key", "sk"));
    ASSERT_TRUE(credential_set(kAuth, std::string(5000, 's')));
    const std::size_t before = store->size();
    if (c.poisoned) poison_lock();
    EXPECT_EQ(code_of(credential_delete(c.name)), c.expected) << c.name;
    if (c.expected == "ok" && c.name == "openai-api-key") {
      EXPECT_FALSE(raw("norva.openai_api_key"));
    }
    if (c.expected == "ok" && c.name == kAuth) {
      // The 5000-byte session took a manifest and several chunks, and all of them are gone.
      EXPECT_EQ(store->size(), 1u);  // only the API key is left
    }
    if (c.expected != "ok") {
      // A refused delete removes nothing.
      EXPECT_EQ(store->size(), before);
    }
  }
  reset_credential_lock_for_testing();
  ASSERT_TRUE(credential_delete("openai-api-key"));
  EXPECT_TRUE(credential_delete("openai-api-key"));  // nothing there: still success
}

// The manifest is damaged and the chunks do not match any count, yet delete still clears both
// slots, up to chunk index 31.
TEST_F(CredentialDelete, RemovesBothSlotsWithoutReadingTheManifest) {
  put_bytes(kAuth, "{damaged");
  put_bytes(chunk_account(kAuth, "a", 0), "x");
  put_bytes(chunk_account(kAuth, "b", 31), "y");
  EXPECT_TRUE(credential_delete(kAuth));
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(CredentialDelete, EveryStepRunsAndAnyFailureIsReported) {
  struct Case {
    std::string failing_account;
  };
  const Case cases[] = {{kAuth}, {chunk_account(kAuth, "a", 0)}, {chunk_account(kAuth, "b", 5)}};
  for (const auto& c : cases) {
    put_bytes(kAuth, "m");
    put_bytes(chunk_account(kAuth, "a", 0), "a0");
    put_bytes(chunk_account(kAuth, "a", 1), "a1");
    put_bytes(chunk_account(kAuth, "b", 0), "b0");
    put_bytes(chunk_account(kAuth, "b", 5), "b5");
    // Fails removal of one account once; delete still tries all the others and reports the
    // failure.
    store->fail(Op::remove, c.failing_account, 1);
    EXPECT_EQ(code_of(credential_delete(kAuth)), "credential_store_unavailable") << c.failing_account;
    // Everything but the entry that refused is gone.
    EXPECT_EQ(store->accounts(kServiceName), std::vector<std::string>{c.failing_account}) << c.failing_account;
    store->clear_faults();
    // With faults cleared, deleting again removes the leftover entry, so the next case starts
    // empty.
    ASSERT_TRUE(credential_delete(kAuth));
  }
}

using StoredSecret = CredentialTest;

TEST_F(StoredSecret, ReadStoredSecret) {
  // Unlike credential_get, this reads the API key and returns nullopt when nothing is stored.
  EXPECT_EQ(read_stored_secret("openai-api-key").value(), std::nullopt);
  ASSERT_TRUE(credential_set("openai-api-key", "sk-live"));
  EXPECT_EQ(read_stored_secret("openai-api-key").value(), "sk-live");
  EXPECT_EQ(code_of(read_stored_secret("OPENAI-API-KEY")), "credential_name_forbidden");
  store->fail(Op::read_text, "norva.openai_api_key", 1);
  EXPECT_EQ(code_of(read_stored_secret("openai-api-key")), "credential_store_unavailable");
  store->fail(Op::form, "norva.openai_api_key", 1);
  EXPECT_EQ(code_of(read_stored_secret("openai-api-key")), "credential_store_unavailable");
  poison_lock();
  // The lock is taken before the name is judged.
  EXPECT_EQ(code_of(read_stored_secret("openai-api-key")), "credential_store_unavailable");
  // Even an invalid name gives the lock error once the lock is poisoned.
  EXPECT_EQ(code_of(read_stored_secret("bad name")), "credential_store_unavailable");
}

using CredentialLock = CredentialTest;

TEST_F(CredentialLock, GuardReleasesOnEveryPathAndSerialises) {
  std::atomic<bool> got{false};
  std::thread other;
  {
    auto guard = lock_credential_store();
    ASSERT_TRUE(guard);
    // The guard moved into `moved` keeps the lock until the scope ends.
    auto moved = std::move(*guard);  // the moved-from guard must not release it
    other = std::thread([&] {
      auto second = lock_credential_store();
      got = second.has_value();
    });
    // The 50 ms pause gives the other thread time to reach the lock, which it must not get while
    // the guard is held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());  // blocked while we hold it
  }
  other.join();
  EXPECT_TRUE(got.load());
  // A failing command leaves the lock free.
  EXPECT_EQ(code_of(credential_set("openai-api-key", "")), "credential_value_invalid");
  // The temporary guard is released at the end of this statement.
  EXPECT_TRUE(lock_credential_store());
  EXPECT_FALSE(credential_lock_poisoned());
}

TEST_F(CredentialLock, AbnormalHolderInAnotherThreadPoisonsEverything) {
  ASSERT_TRUE(credential_set("openai-api-key", "sk"));
  // The guard unwinds during the exception on another thread, and that alone poisons the lock for
  // the whole process.
  std::thread([] {
    try {
      auto guard = lock_credential_store();
      throw std::runtime_error("holder ends abnormally");
    } catch (const std::runtime_error&) {
    }
  }).join();
  ASSERT_TRUE(credential_lock_poisoned());
  EXPECT_EQ(code_of(lock_credential_store()), "credential_store_unavailable");
  EXPECT_EQ(code_of(credential_get(kAuth)), "credential_store_unavailable");
  EXPECT_EQ(code_of(credential_set(kAuth, "v")), "credential_store_unavailable");
  EXPECT_EQ(code_of(credential_delete(kAuth)), "credential_store_unavailable");
  EXPECT_EQ(code_of(read_stored_secret("openai-api-key")), "credential_store_unavailable");
  // Refused attempts leave the lock free: a later attempt still answers at once.
  EXPECT_EQ(code_of(lock_credential_store()), "credential_store_unavailable");
  // Poisoning leaves the stored value untouched.
  EXPECT_EQ(raw("norva.openai_api_key"), "sk");
}

}  // namespace
}  // namespace norva::credentials::testing
