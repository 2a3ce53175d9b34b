// Sealed delivery records: binding, tampering, strict Base64, the 8 MiB edges and the
// order of key and authentication failures; Python's `cryptography` opens what we seal
// and seals what we open, with the key read back from the test keyring.
#include "customer_turn/sealed_delivery.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "credentials/credential_store.hpp"
#include "platform/base64.hpp"
#include "platform/credential_backend.hpp"
#include "platform/digest.hpp"
#include "support/memory_credentials.hpp"
#include "support/test_support.hpp"

namespace norva::customer {
namespace {

using json::Json;

// Reduces a result to "ok" or its error text, so each case can be checked against a single
// expected string.
template <class T>
std::string code_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().str();
}

// A valid identity with exactly five members and lower-case UUIDs, each a distinct fixed value;
// the cases below bend one part at a time.
Json identity(const std::string& kind = "openai_api") {
  return Json{{"connectorKind", kind},
              {"userId", "22222222-2222-4222-8222-222222222222"},
              {"deviceId", "33333333-3333-4333-8333-333333333333"},
              {"executionSessionId", "44444444-4444-4444-8444-444444444444"},
              {"signingKeyId", "88888888-8888-4888-8888-888888888888"}};
}

// The members are not in sorted order, so an opened record is compared with sorted_keys(kRecord).
const Json kRecord = Json::parse(R"({"turn":"t-1","claimed":true,"keys":{"complete":"complete-1"}})");

class SealedDelivery : public ::testing::Test {
 protected:
  std::string account(const Json& id) {
    // Rebuilds the keyring account name the code uses: the prefix followed by the SHA-256 hex of
    // the binding document, so each identity has its own key.
    return std::string(kDeliveryKeyAccountPrefix) + digest::sha256_hex(*delivery_binding_document(id));
  }
  test::MemoryCredentials credentials_;
  std::shared_ptr<platform::MemoryCredentialBackend> store = credentials_.store();
};

TEST_F(SealedDelivery, BindingDocument) {
  // The two sizes differ by 8, the difference between the 18 characters of codex_subscription and
  // the 10 of openai_api.
  EXPECT_EQ(delivery_binding_document(identity())->size(), 273u);
  EXPECT_EQ(delivery_binding_document(identity("codex_subscription"))->size(), 281u);
  // The document is a compact array of a version tag and the identity with its members in sorted
  // order.
  EXPECT_EQ(*delivery_binding_document(identity()), R"(["norva-customer-delivery-v1",{"connectorKind":"openai_api",)"
                                                    R"("deviceId":"33333333-3333-4333-8333-333333333333",)"
                                                    R"("executionSessionId":"44444444-4444-4444-8444-444444444444",)"
                                                    R"("signingKeyId":"88888888-8888-4888-8888-888888888888",)"
                                                    R"("userId":"22222222-2222-4222-8222-222222222222"}])");
  struct Case {
    const char* name;
    std::function<void(Json&)> bend;
  };
  // Each bent identity is refused by both seal and open with the same code, before any key is
  // looked up.
  for (const auto& c : std::vector<Case>{
           {"sixth member", [](Json& i) { i["extra"] = 1; }},
           {"upper-case UUID", [](Json& i) { i["userId"] = "ABCDEF22-2222-4222-8222-222222222222"; }},
           {"UUID of 35 characters", [](Json& i) { i["deviceId"] = "33333333-3333-4333-8333-33333333333"; }},
           {"number for userId", [](Json& i) { i["userId"] = 7; }},
           {"kind fake_local", [](Json& i) { i["connectorKind"] = "fake_local"; }},
           {"member renamed",
            [](Json& i) {
              i.erase("signingKeyId");
              i["signingKeyID"] = "x";
            }},
           {"array", [](Json& i) { i = Json::array(); }}}) {
    Json id = identity();
    c.bend(id);
    EXPECT_EQ(code_of(seal_customer_delivery(id, kRecord)), "connector_journal_invalid") << c.name;
    EXPECT_EQ(code_of(open_customer_delivery(id, "AAAA")), "connector_journal_invalid") << c.name;
  }
  EXPECT_EQ(store->size(), 0u) << "no key is read or made for a refused identity";
}

TEST_F(SealedDelivery, SealOpenAndIdentityBinding) {
  auto a = seal_customer_delivery(identity(), kRecord);
  auto b = seal_customer_delivery(identity(), kRecord);
  ASSERT_TRUE(a && b);
  // Two seals of the same record differ, as each uses a fresh random nonce.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*open_customer_delivery(identity(), *a), json::sorted_keys(kRecord));
  EXPECT_EQ(*open_customer_delivery(identity(), *b), json::sorted_keys(kRecord));
  // Sealing stored one 32-byte key under the identity's account.
  EXPECT_EQ(store->raw(credentials::kServiceName, account(identity()))->size(), 32u);

  Json other = identity();
  other["signingKeyId"] = "99999999-8888-4888-8888-888888888888";
  // An identity with no stored key fails as missing; once a seal has created its key, opening a
  // record sealed under another identity fails authentication instead.
  EXPECT_EQ(code_of(open_customer_delivery(other, *a)), "connector_delivery_key_missing");
  ASSERT_TRUE(seal_customer_delivery(other, Json::object()));
  EXPECT_EQ(code_of(open_customer_delivery(other, *a)), "connector_delivery_authentication_failed");

  // A refused value still leaves its identity's key behind.
  Json third = identity("codex_subscription");
  // Sealing a non-object value is refused, yet the key is created first, so the open below reports
  // an authentication failure rather than a missing key.
  for (const Json& value : {Json::array(), Json("text"), Json(nullptr)}) {
    EXPECT_EQ(code_of(seal_customer_delivery(third, value)), "connector_journal_invalid") << value;
  }
  EXPECT_EQ(code_of(open_customer_delivery(third, *a)), "connector_delivery_authentication_failed");

  // A stored key of 16 bytes is not a usable key, and both sealing and opening refuse it as
  // invalid.
  store->put_raw(credentials::kServiceName, account(identity()), std::string(16, 'k'), false);
  EXPECT_EQ(code_of(seal_customer_delivery(identity(), kRecord)), "connector_journal_invalid");
  EXPECT_EQ(code_of(open_customer_delivery(identity(), *a)), "connector_journal_invalid");
}

TEST_F(SealedDelivery, TamperingAndBase64Forms) {
  // A text with padding and with a "+" or "/" in it (the nonce makes it vary).
  const Json value = {{"v", "ab"}};
  std::string sealed;
  // Reseal until the text holds a "+" or "/", since only some nonces produce one; the assertions
  // after the cases check both features are present.
  do {
    sealed = *seal_customer_delivery(identity(), value);
  } while (sealed.find_first_of("+/") == std::string::npos);
  const auto record = *base64::decode(sealed);
  // Flips the low bit of one byte of the raw record. Byte 5 lies in the 12-byte nonce at offsets 3
  // to 14, and byte 16 lies in the ciphertext that starts at 15.
  auto with = [&](std::size_t at) {
    auto copy = record;
    copy[at] ^= 0x01;
    return base64::encode(copy);
  };
  std::string url_safe = sealed;
  for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = sealed;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Re-encodes only the first `n` bytes, giving a correctly padded text of a shortened record.
  const auto body_of = [&](std::size_t n) {
    return base64::encode(std::vector<std::uint8_t>(record.begin(), record.begin() + static_cast<long>(n)));
  };
  auto prefix_changed = record;
  // The third byte of the prefix changes, so the record starts with "CD2".
  prefix_changed[2] = '2';
  // A record of 31 bytes that authenticates: the empty plaintext is no JSON.
  auto key = store->raw(credentials::kServiceName, account(identity()));
  // Builds a record by hand with the identity's own key, a zero nonce, the binding document as
  // associated data and an empty plaintext: 3 + 12 + 16 = 31 bytes that authenticate but hold no
  // JSON.
  std::array<std::uint8_t, 12> nonce{};
  const std::string doc = *delivery_binding_document(identity());
  crypto::Key32 k;
  std::copy(key->begin(), key->end(), k.data());
  auto empty =
      crypto::aes256_gcm_seal(k.span(), nonce, {reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()}, {});
  std::vector<std::uint8_t> empty_record = {'C', 'D', '1'};
  empty_record.insert(empty_record.end(), nonce.begin(), nonce.end());
  empty_record.insert(empty_record.end(), empty->begin(), empty->end());

  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"untouched", sealed, "ok"},
      {"padding and alphabet re-encoded", base64::encode(record), "ok"},
      {"nonce byte changed", with(5), "connector_delivery_authentication_failed"},
      {"ciphertext byte changed", with(16), "connector_delivery_authentication_failed"},
      {"tag byte changed", with(record.size() - 1), "connector_delivery_authentication_failed"},
      {"truncated by one byte", body_of(record.size() - 1), "connector_delivery_authentication_failed"},
      {"30 bytes", body_of(30), "connector_journal_invalid"},
      {"prefix CD2", base64::encode(prefix_changed), "connector_journal_invalid"},
      {"padding removed", unpadded, "connector_journal_invalid"},
      {"line break inserted", sealed.substr(0, 8) + "\n" + sealed.substr(8), "connector_journal_invalid"},
      {"url-safe alphabet", url_safe, "connector_journal_invalid"},
      {"white space at the end", sealed + " ", "connector_journal_invalid"},
      {"empty text", "", "connector_journal_invalid"},
      {"31 bytes that authenticate", base64::encode(empty_record), "connector_journal_invalid"},
  };
  ASSERT_NE(url_safe, sealed) << "the fixture needs a + or / in the text";
  ASSERT_NE(unpadded, sealed) << "the fixture needs padding";
  // The cases show that 30 bytes, below the 31-byte minimum, and malformed Base64 fail as invalid,
  // while any change to nonce, ciphertext or tag, or a cut of one byte, fails authentication.
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(open_customer_delivery(identity(), c.text)), c.expected) << c.name;
  }
}

TEST_F(SealedDelivery, EightMebibyteEdges) {
  auto of_size = [](std::size_t n) {
    const std::size_t overhead = std::string(R"({"p":""})").size();
    // The compact form of {"p": ...} has 8 bytes of overhead, so the serialized value is exactly
    // `n` bytes.
    return Json{{"p", std::string(n - overhead, 'p')}};
  };
  auto largest = seal_customer_delivery(identity(), of_size(kMaxDeliveryPlaintextBytes));
  ASSERT_TRUE(largest) << largest.error().str();
  // 11,184,852 characters are 2,796,213 Base64 groups, or 8,388,639 bytes: a 31-byte overhead plus
  // 8,388,608 bytes of plaintext, with no padding.
  EXPECT_EQ(largest->size(), 11'184'852u);
  EXPECT_TRUE(*open_customer_delivery(identity(), *largest) == of_size(kMaxDeliveryPlaintextBytes));
  EXPECT_EQ(code_of(seal_customer_delivery(identity(), of_size(kMaxDeliveryPlaintextBytes + 1))),
            "connector_journal_invalid");
  const std::string too_long(11'184'853, 'A');
  // A text one character longer is refused as invalid while a key exists, but for an identity
  // without one the missing key is reported first.
  EXPECT_EQ(code_of(open_customer_delivery(identity(), too_long)), "connector_journal_invalid");
  Json fresh = identity();
  fresh["userId"] = "00000000-2222-4222-8222-222222222222";
  EXPECT_EQ(code_of(open_customer_delivery(fresh, too_long)), "connector_delivery_key_missing");
}

TEST_F(SealedDelivery, FailingRandomSourceFailsTheCommand) {
  // The first seal creates the key, so the next one only needs a nonce from the random source.
  ASSERT_TRUE(seal_customer_delivery(identity(), kRecord));
  crypto::set_random_source_for_testing([](std::span<std::uint8_t>) { return false; });
  auto sealed = seal_customer_delivery(identity(), kRecord);
  Json fresh = identity();
  fresh["userId"] = "00000000-2222-4222-8222-222222222222";
  auto new_key = seal_customer_delivery(fresh, kRecord);
  // The real source is restored before any assertion, so a failing check cannot leave later tests
  // with a broken one.
  crypto::set_random_source_for_testing(nullptr);
  EXPECT_EQ(code_of(sealed), "connector_journal_invalid");
  // A failed nonce surfaces as an invalid journal, while failing to generate a new key reports the
  // credential store and stores nothing.
  EXPECT_EQ(code_of(new_key), "credential_store_unavailable");
  EXPECT_FALSE(store->raw(credentials::kServiceName, account(fresh)));
}

// Python's AES-GCM against ours, with the key taken from the real keyring.
TEST(SealedDeliveryKeyring, PythonOpensOursAndSealsOneWeOpen) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a Secret Service session: run inside scripts/headless-session.sh";
  }
  auto keyring = std::shared_ptr<platform::CredentialBackend>(platform::make_libsecret_backend());
  platform::set_credential_backend_for_testing(keyring);
  credentials::reset_credential_lock_for_testing();
  Json id = identity();
  // Deriving the last UUID group from the process ID gives each run its own keyring account.
  id["executionSessionId"] = "44444444-4444-4444-8444-" + digest::sha256_hex(std::to_string(::getpid())).substr(0, 12);
  const std::string doc = *delivery_binding_document(id);
  const std::string account = std::string(kDeliveryKeyAccountPrefix) + digest::sha256_hex(doc);
  auto sealed = seal_customer_delivery(id, kRecord);
  ASSERT_TRUE(sealed) << sealed.error().str();
  auto key = keyring->read_bytes(credentials::kServiceName, account);
  ASSERT_TRUE(key && key->size() == 32);

  test::TempDir dir;
  const std::string script = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1]); doc = sys.argv[2].encode(); sealed = base64.b64decode(sys.argv[3], validate=True)
assert sealed[:3] == b"CD1"
opened = AESGCM(key).decrypt(sealed[3:15], sealed[15:], doc)
print(json.dumps(json.loads(opened), sort_keys=True, separators=(",", ":")))
nonce = os.urandom(12)
value = json.dumps({"from": "python", "n": [1, 2.5]}, separators=(",", ":")).encode()
print(base64.b64encode(b"CD1" + nonce + AESGCM(key).encrypt(nonce, value, doc)).decode())
)";
  test::write_file(dir / "interop.py", script);
  test::ProcessOptions options;
  options.env = test::current_environment();
  // The script prints the opened record in compact sorted form on one line, then a record of its
  // own sealed with the same key and binding document.
  auto run = test::run_process({"/usr/bin/python3", (dir / "interop.py").string(),
                                digest::to_hex(std::span<const std::uint8_t>(key->data(), key->size())), doc, *sealed},
                               options);
  // The key is removed and the memory backend restored before asserting, so a failed run leaves no
  // entry in the real keyring.
  keyring->remove(credentials::kServiceName, account);
  platform::set_credential_backend_for_testing(std::make_shared<platform::MemoryCredentialBackend>());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto newline = run.out.find('\n');
  EXPECT_EQ(run.out.substr(0, newline), json::write_compact_sorted(kRecord));
  // Reopen with the key the keyring held (it was removed above; put it back in memory).
  auto memory = std::make_shared<platform::MemoryCredentialBackend>();
  // The removed key is put into a fresh memory backend, so our code can open the Python record
  // without the keyring.
  memory->put_raw(credentials::kServiceName, account, std::string(key->begin(), key->end()), false);
  platform::set_credential_backend_for_testing(memory);
  std::string theirs = run.out.substr(newline + 1);
  while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  auto opened = open_customer_delivery(id, theirs);
  // The memory backend is replaced again before the assertions.
  platform::set_credential_backend_for_testing(std::make_shared<platform::MemoryCredentialBackend>());
  ASSERT_TRUE(opened) << opened.error().str();
  EXPECT_EQ(*opened, Json::parse(R"({"from":"python","n":[1,2.5]})"));
}

}  // namespace
}  // namespace norva::customer
