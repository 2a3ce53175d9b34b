/*
 * Exercises the per-scope device credential commands against the CredentialTest fixture's store,
 * whose entries the tests plant and read with put_text, put_bytes and raw, and into which they
 * inject faults with store->fail. A scope names one stored bundle: a JSON text holding a signing
 * key, an encryption key and a proof counter. device_public_keys creates the bundle on request and
 * removes the separate legacy device entries, next_proof_counter increments the counter and writes
 * it back, and delete_device_credentials removes the bundle. The tests pin the order of checks
 * each command makes (lock, then scope, then bundle), and show that a damaged bundle is reported
 * and never overwritten. They also show that the store failures tested leave the stored text as it
 * was.
 */
#include "credentials/device_credentials.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <thread>

#include "credentials/credential_fixture.hpp"
#include "platform/base64.hpp"

namespace norva::credentials::testing {
namespace {

// 64 lowercase hex characters form a valid scope (see ScopeRule), and kAccount is the account name
// device_credential_name gives for it.
const std::string kScope(64, 'a');
const std::string kAccount = "device-v2:" + kScope;
// Still 64 lowercase hex characters, but different from kScope, so creating it must give separate
// keys.
const std::string kOtherScope = std::string(63, '0') + "f";

// Turns each pair of hex digits into one byte, so "0a10" becomes {0x0a, 0x10}; the i + 1 < size
// bound drops an odd trailing digit instead of reading past the end.
std::string b64_of_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return base64::encode(out);
}

// Builds the bundle text by plain concatenation, in the member order stored bundles use, with no
// escaping or validation, so tests can plant malformed keys and counters. The counter is inserted
// unquoted as a JSON number, which lets a case pass "\"3\"" to store it as a string.
std::string bundle_text(std::string_view signing_b64, std::string_view encryption_b64, std::string_view counter,
                        std::string_view schema = "norva-device-credentials-v2") {
  return std::string(R"({"schema_version":")") + std::string(schema) + R"(","signing_private_key_b64":")" +
         std::string(signing_b64) + R"(","encryption_private_key_b64":")" + std::string(encryption_b64) +
         R"(","proof_counter":)" + std::string(counter) + "}";
}

// 32 bytes encode to 43 Base64 characters plus one '=', giving the 44-character length a stored
// key must have.
const std::string kKeyA = base64::encode(std::string(32, 'A'));
const std::string kKeyB = base64::encode(std::string(32, 'B'));

using DeviceCredentials = CredentialTest;

// Every command that takes a scope, with arguments that pass their own checks.
std::vector<std::pair<std::string, std::string>> every_command_on(const std::string& scope) {
  // Each command runs at once while the vector is built, in the listed order, and only its error
  // code is kept. Deletion therefore comes last, after the other commands have seen whatever
  // bundle was there. The envelope is "A1" plus 60 bytes, 62 in all, which is the shortest length
  // that gets past the envelope's own form check.
  return {
      {"device_public_keys(create)", code_of(device_public_keys(scope, true))},
      {"device_public_keys(no create)", code_of(device_public_keys(scope, false))},
      {"next_proof_counter", code_of(next_proof_counter(scope))},
      {"sign_with_device_key", code_of(sign_with_device_key("AAAA", scope))},
      {"open_task_envelope",
       code_of(open_task_envelope(base64::encode(std::string("A1") + std::string(60, 'x')), scope))},
      {"delete_device_credentials", code_of(delete_device_credentials(scope))},
  };
}

// Only exactly 64 lowercase hex characters are accepted: uppercase, lengths 63 and 65, a non-hex
// letter, a space and the empty string are all refused.
TEST_F(DeviceCredentials, ScopeRule) {
  struct Case {
    std::string scope;
    bool valid;
  };
  const Case cases[] = {
      {std::string(64, '0'), true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {std::string(63, 'a') + "A", false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Naming the account is the first check, so its result decides what every other command must
    // report for the same scope.
    EXPECT_EQ(code_of(device_credential_name(c.scope)), c.valid ? "ok" : "device_scope_invalid") << c.scope;
    if (c.valid) {
      EXPECT_EQ(*device_credential_name(c.scope), "device-v2:" + c.scope);
      continue;
    }
    // Every command, including creation with createIfMissing, must refuse an invalid scope with
    // the same code rather than any later error.
    for (const auto& [command, code] : every_command_on(c.scope)) {
      EXPECT_EQ(code, "device_scope_invalid") << command << " " << c.scope;
    }
  }
  // No case, valid or not, may have written to the store: naming an account touches nothing.
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(DeviceCredentials, CreationKeysAndLegacyCleanup) {
  // Plants the three legacy accounts so the test can see when creation removes them.
  for (const char* legacy : {"device-ed25519", "device-x25519", "proof-counter"}) put_text(legacy, "old");

  // Not created without being asked, and nothing deleted then.
  EXPECT_EQ(code_of(device_public_keys(kScope, false)), "device_credentials_missing");
  // A lookup without create reports the missing bundle and leaves all three legacy entries in
  // place, so cleanup happens only on creation.
  EXPECT_EQ(store->size(), 3u);

  auto first = device_public_keys(kScope, true);
  ASSERT_TRUE(first);
  // After creation the service holds only the new bundle: all three legacy entries were removed.
  EXPECT_EQ(store->accounts(kServiceName), std::vector<std::string>{kAccount});
  auto bundle = parse_device_bundle(*raw(kAccount));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->schema_version, "norva-device-credentials-v2");
  EXPECT_EQ(bundle->proof_counter, 0u);
  // 44 characters are 32 bytes of key; the two private keys must be drawn separately, so they
  // differ.
  EXPECT_EQ(bundle->signing_private_key_b64.size(), 44u);
  EXPECT_NE(bundle->signing_private_key_b64, bundle->encryption_private_key_b64);
  // The stored text equals the re-serialization of the parsed bundle, so the writer and
  // serialize_device_bundle agree byte for byte.
  EXPECT_EQ(*raw(kAccount), serialize_device_bundle(*bundle));
  EXPECT_TRUE(
      raw(kAccount)->starts_with(R"({"schema_version":"norva-device-credentials-v2","signing_private_key_b64":")"));
  EXPECT_TRUE(raw(kAccount)->ends_with(R"(","proof_counter":0})"));

  // The public keys' JSON puts the encryption key before the signing key, whatever order the
  // struct declares them in.
  EXPECT_EQ(first->to_json().dump(), R"({"encryption_public_key_b64":")" + first->encryption_public_key_b64 +
                                         R"(","signing_public_key_b64":")" + first->signing_public_key_b64 + "\"}");

  // With either flag an existing bundle is read, never replaced, so the keys stay the same.
  for (bool create : {true, false}) {
    auto again = device_public_keys(kScope, create);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signing_public_key_b64, first->signing_public_key_b64);
    EXPECT_EQ(again->encryption_public_key_b64, first->encryption_public_key_b64);
  }
  // Another scope gets its own keys.
  auto other = device_public_keys(kOtherScope, true);
  ASSERT_TRUE(other);
  EXPECT_NE(other->signing_public_key_b64, first->signing_public_key_b64);
}

TEST_F(DeviceCredentials, LegacyCleanupFailureKeepsTheNewBundle) {
  put_text("device-x25519", "old");
  // Makes the first removal of the legacy x25519 entry fail, while the bundle write still
  // succeeds.
  store->fail(Op::remove, "device-x25519", 1);
  EXPECT_EQ(code_of(device_public_keys(kScope, true)), "legacy_device_credential_cleanup_failed");
  const auto stored = raw(kAccount);
  ASSERT_TRUE(stored);
  // The other legacy entries were still attempted; the failing one is still there.
  EXPECT_EQ(store->accounts(kServiceName), (std::vector<std::string>{kAccount, "device-x25519"}));
  // The fault covered only one call, so the retry reads the stored bundle and completes the
  // cleanup.
  auto later = device_public_keys(kScope, true);
  ASSERT_TRUE(later);
  EXPECT_EQ(raw(kAccount), stored);
  auto bundle = parse_device_bundle(*stored);
  auto seed = decode_key_b64(bundle->signing_private_key_b64);
  // Derives the public key from the stored seed, proving the retry used the bundle written by the
  // failed call rather than new keys.
  EXPECT_EQ(later->signing_public_key_b64, base64::encode(*crypto::ed25519_public_key(seed->span())));
  EXPECT_FALSE(raw("device-x25519"));
}

// A legacy entry of which the store cannot tell whether it is gone (a locked default
// keyring) is no failed deletion: the store is unavailable, whatever the other deletions
// did, and the keys come once the store can tell.
TEST_F(DeviceCredentials, LegacyCleanupTheStoreCannotTellAboutIsUnavailable) {
  using platform::StoreError;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, StoreError>> faults;
  };
  const Case cases[] = {
      {"one cannot tell", {{"proof-counter", StoreError::unknown}}},
      {"one cannot tell, one fails",
       {{"device-ed25519", StoreError::failure}, {"device-x25519", StoreError::unknown}}},
  };
  // The first call of each iteration creates the bundle, or reuses it in later iterations, so the
  // faults below hit only the legacy cleanup.
  for (const auto& c : cases) {
    auto first = device_public_keys(kScope, true);
    ASSERT_TRUE(first) << c.what;
    for (const auto& [account, as] : c.faults) store->fail(Op::remove, account, 1, 0, as);
    // Even without create, a lookup runs the legacy cleanup. A removal whose outcome is unknown
    // outranks a plain failure, so the second case also reports the store as unavailable instead
    // of a failed cleanup.
    EXPECT_EQ(code_of(device_public_keys(kScope, false)), "credential_store_unavailable") << c.what;
    // The faults covered one call each, so the next lookup succeeds and shows the bundle was
    // untouched.
    auto later = device_public_keys(kScope, false);
    ASSERT_TRUE(later) << c.what;
    EXPECT_EQ(later->signing_public_key_b64, first->signing_public_key_b64) << c.what;
  }
}

TEST_F(DeviceCredentials, RandomSourceFailureStoresNothing) {
  // Static, so the capture-free lambda below can count calls; it is reset because a static keeps
  // its value across runs of the test.
  static int calls = 0;
  calls = 0;
  // The first draw succeeds, the second fails: no bundle with one key may be stored.
  crypto::set_random_source_for_testing([](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{7});
    // Every draw fills its buffer with sevens, but only the first reports success, so key
    // generation fails on the second key.
    return ++calls == 1;
  });
  EXPECT_EQ(code_of(device_public_keys(kScope, true)), "credential_store_unavailable");
  // Restores the normal random source before any later call in this process needs it.
  crypto::set_random_source_for_testing(nullptr);
  EXPECT_FALSE(raw(kAccount));
  EXPECT_TRUE(device_public_keys(kScope, true));  // the lock was released
}

TEST_F(DeviceCredentials, ProofCounter) {
  EXPECT_EQ(code_of(next_proof_counter(kScope)), "device_credentials_missing");
  ASSERT_TRUE(device_public_keys(kScope, true));
  // Creation stores 0, and each call returns the stored value plus one after writing it back, so
  // five calls give 1 to 5.
  for (std::uint64_t expected = 1; expected <= 5; ++expected) EXPECT_EQ(next_proof_counter(kScope).value(), expected);
  EXPECT_TRUE(raw(kAccount)->ends_with(R"("proof_counter":5})"));

  // A failed store hands out nothing, so the value is not lost or repeated.
  store->fail(Op::write_text, kAccount, 1);
  EXPECT_EQ(code_of(next_proof_counter(kScope)), "credential_store_unavailable");
  EXPECT_EQ(next_proof_counter(kScope).value(), 6u);
  store->fail(Op::read_text, kAccount, 1);
  EXPECT_EQ(code_of(next_proof_counter(kScope)), "credential_store_unavailable");
  EXPECT_EQ(next_proof_counter(kScope).value(), 7u);

  // Deletion returns the scope to no bundle; re-creation restarts at 0.
  EXPECT_TRUE(delete_device_credentials(kScope));
  // Deleting a scope with no bundle also succeeds, so deletion can be repeated.
  EXPECT_TRUE(delete_device_credentials(kScope));
  EXPECT_EQ(code_of(next_proof_counter(kScope)), "device_credentials_missing");
  ASSERT_TRUE(device_public_keys(kScope, true));
  EXPECT_EQ(next_proof_counter(kScope).value(), 1u);
}

TEST_F(DeviceCredentials, ExhaustedCounterKeepsItsValue) {
  // The largest std::uint64_t value, which cannot be incremented.
  const std::string text = bundle_text(kKeyA, kKeyB, "18446744073709551615");
  put_text(kAccount, text);
  // The exhausted counter is reported, and the stored text is left exactly as it was.
  EXPECT_EQ(code_of(next_proof_counter(kScope)), "proof_counter_exhausted");
  EXPECT_EQ(raw(kAccount), text);
  // One below the maximum: the maximum itself is handed out once, and then the counter is
  // exhausted.
  put_text(kAccount, bundle_text(kKeyA, kKeyB, "18446744073709551614"));
  EXPECT_EQ(next_proof_counter(kScope).value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(code_of(next_proof_counter(kScope)), "proof_counter_exhausted");
}

// 12 threads times 40 calls is 480 increments on one bundle; the checks below require every call
// to succeed with values that are distinct and cover 1 to 480.
TEST_F(DeviceCredentials, ConcurrentCountersAreDistinctAndGapFree) {
  ASSERT_TRUE(device_public_keys(kScope, true));
  constexpr int kThreads = 12;
  constexpr int kPerThread = 40;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto value = next_proof_counter(kScope);
        // Failed calls are dropped here, so the total check below is what catches them.
        if (value) got[t].push_back(*value);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  std::size_t total = 0;
  for (const auto& values : got) {
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));  // increasing within a thread
    all.insert(values.begin(), values.end());
    total += values.size();
  }
  EXPECT_EQ(total, std::size_t{kThreads * kPerThread});
  // Equal sizes mean no value was handed out twice; together with the smallest value 1 and the
  // largest 480, there is no gap either.
  EXPECT_EQ(all.size(), total);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kPerThread});
}

TEST_F(DeviceCredentials, DamagedBundleIsNeverRepaired) {
  const std::string good = bundle_text(kKeyA, kKeyB, "3");
  std::string padded = good;
  // Spaces go before the closing brace, keeping the JSON valid but making it 1,025 bytes, one over
  // the limit; the copy padded to 1,024 must still be accepted.
  padded.insert(padded.size() - 1, std::string(1025 - good.size(), ' '));
  std::string almost = good;
  almost.insert(almost.size() - 1, std::string(1024 - good.size(), ' '));
  struct Case {
    std::string label;
    std::string text;
    bool stored_as_bytes = false;
  };
  const Case cases[] = {
      {"fifth member", good.substr(0, good.size() - 1) + R"(,"extra":1})"},
      {"earlier schema", bundle_text(kKeyA, kKeyB, "3", "norva-device-credentials-v1")},
      {"31-byte key", bundle_text(base64::encode(std::string(31, 'A')), kKeyB, "3")},
      {"33-byte key", bundle_text(kKeyA, base64::encode(std::string(33, 'B')), "3")},
      {"key without padding", bundle_text(kKeyA.substr(0, 43), kKeyB, "3")},
      {"url-safe key", bundle_text(base64::encode(std::string(32, '\xfb')).replace(0, 1, 1, '-'), kKeyB, "3")},
      {"1,025 bytes", padded},
      {"negative counter", bundle_text(kKeyA, kKeyB, "-1")},
      {"fractional counter", bundle_text(kKeyA, kKeyB, "3.0")},
      {"counter too large", bundle_text(kKeyA, kKeyB, "18446744073709551616")},
      {"counter as text", bundle_text(kKeyA, kKeyB, "\"3\"")},
      {"missing member", R"({"schema_version":"norva-device-credentials-v2","signing_private_key_b64":")" + kKeyA +
                             R"(","proof_counter":3})"},
      {"repeated member", good.substr(0, good.size() - 1) + R"(,"proof_counter":3})"},
      {"not json", "{"},
      {"empty", ""},
      {"array", "[" + good + "]"},
      {"stored as bytes", good, true},
  };
  for (const auto& c : cases) {
    // Clears the previous case's text; deletion succeeds whatever the bundle holds.
    ASSERT_TRUE(delete_device_credentials(kScope));
    if (c.stored_as_bytes) {
      put_bytes(kAccount, c.text);
    } else {
      put_text(kAccount, c.text);
    }
    // With "stored as bytes" the text read itself fails: a store failure.
    const std::string expected = c.stored_as_bytes ? "credential_store_unavailable" : "stored_device_key_invalid";
    EXPECT_EQ(code_of(device_public_keys(kScope, true)), expected) << c.label;
    // The damaged text must still be there byte for byte after the creating call.
    EXPECT_EQ(raw(kAccount), c.text) << "replaced: " << c.label;
    for (const auto& [command, code] : every_command_on(kScope)) {
      // Every command but deletion reports the damage; deletion succeeds and removes the text, as
      // checked next.
      EXPECT_EQ(code, command == "delete_device_credentials" ? "ok" : expected) << command << " / " << c.label;
    }
    EXPECT_FALSE(raw(kAccount)) << c.label;
  }
  // 1,024 bytes with white space is still a valid bundle.
  put_text(kAccount, almost);
  ASSERT_EQ(almost.size(), 1024u);
  // Stored counter 3 gives 4, so the 1,024-byte bundle was parsed in full.
  EXPECT_EQ(next_proof_counter(kScope).value(), 4u);
}

TEST_F(DeviceCredentials, StoredRfcVectorsGiveRfcPublicKeysAndSignatures) {
  struct Case {
    std::string ed25519_seed, ed25519_public, message_hex, signature;
    std::string x25519_private, x25519_public;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b",
       "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
       "aeeb00d291612bb0c00",
       "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    // The seed and private key are planted directly with counter 0, so the public keys must be
    // derived from the stored values.
    put_text(kAccount, bundle_text(b64_of_hex(c.ed25519_seed), b64_of_hex(c.x25519_private), "0"));
    auto keys = device_public_keys(kScope, false);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->signing_public_key_b64, b64_of_hex(c.ed25519_public));
    EXPECT_EQ(keys->encryption_public_key_b64, b64_of_hex(c.x25519_public));
    // Signing the case's message must give the expected signature exactly, which needs
    // deterministic signing.
    EXPECT_EQ(sign_with_device_key(b64_of_hex(c.message_hex), kScope).value(), b64_of_hex(c.signature));
  }
}

TEST_F(DeviceCredentials, PoisonedLockRefusesEveryCommandWhateverTheScope) {
  ASSERT_TRUE(device_public_keys(kScope, true));
  const std::string before = *raw(kAccount);
  // Once the lock is poisoned, each command refuses as unavailable before it checks the scope, so
  // even a scope that is not valid gets that code.
  poison_lock();
  for (const std::string& scope : {kScope, std::string("not a scope")}) {
    for (const auto& [command, code] : every_command_on(scope)) {
      EXPECT_EQ(code, "credential_store_unavailable") << command << " " << scope;
    }
  }
  // No command touched the bundle while the lock was poisoned.
  EXPECT_EQ(raw(kAccount), before);
}

TEST_F(DeviceCredentials, StoreFailuresAreUnavailable) {
  ASSERT_TRUE(device_public_keys(kScope, true));
  struct Case {
    Op op;
    std::string command;
  };
  const Case cases[] = {
      {Op::form, "device_public_keys"}, {Op::read_text, "device_public_keys"},
      {Op::read_text, "sign"},          {Op::read_text, "open"},
      {Op::remove, "delete"},           {Op::form, "delete"},
  };
  for (const auto& c : cases) {
    // Each case injects a single fault on the bundle's account for one operation of one command;
    // that command must report the store as unavailable.
    store->fail(c.op, kAccount, 1);
    std::string code;
    if (c.command == "device_public_keys") code = code_of(device_public_keys(kScope, true));
    if (c.command == "sign") code = code_of(sign_with_device_key("", kScope));
    if (c.command == "open")
      code = code_of(open_task_envelope(base64::encode(std::string("A1") + std::string(60, 'x')), kScope));
    if (c.command == "delete") code = code_of(delete_device_credentials(kScope));
    EXPECT_EQ(code, "credential_store_unavailable") << c.command;
    // Clears any fault the command did not consume, so it cannot fire in the next case.
    store->clear_faults();
  }
  // The failed deletions left the bundle in place.
  EXPECT_TRUE(raw(kAccount));
}

}  // namespace
}  // namespace norva::credentials::testing
