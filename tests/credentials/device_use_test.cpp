// Signing and task envelopes, checked against an independent implementation: Python's
// `cryptography` verifies our signatures and seals the envelopes we open.
#include <chrono>

#include "credentials/credential_fixture.hpp"
#include "credentials/device_credentials.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "support/test_support.hpp"
#include "x25519_vectors.hpp"

namespace norva::credentials::testing {
namespace {

using json::Json;

// kScope's keys are made in SetUp; kOtherScope has no bundle until a test creates one.
const std::string kScope(64, 'c');
const std::string kOtherScope(64, 'd');

// Runs the reference script on a batch of requests; one answer per request.
Json reference(const Json& requests) {
  // Found next to this file, which works whatever environment the runner passes.
  const auto script = std::filesystem::path(__FILE__).parent_path() / "reference_crypto.py";
  // Sends the whole batch as one JSON text on standard input and reads the answers from standard
  // output, with a two-minute limit.
  auto result = test::run_process(
      {"/usr/bin/python3", script.string()},
      {.env = test::current_environment(), .stdin_text = requests.dump(), .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto answers = Json::parse(result.out, nullptr, false);
  // The answers must form an array with one entry per request in request order; on a mismatch the
  // first 200 characters of output are shown.
  EXPECT_TRUE(answers.is_array() && answers.size() == requests.size()) << result.out.substr(0, 200);
  return answers;
}

// Dereferences the decode result unchecked, so it is only used on text known to be valid Base64.
std::vector<std::uint8_t> unb64(const std::string& text) { return *base64::decode(text); }
std::string b64(std::span<const std::uint8_t> bytes) { return base64::encode(bytes); }

class DeviceUse : public CredentialTest {
 protected:
  void SetUp() override {
    CredentialTest::SetUp();
    // Every test starts with a bundle for kScope, whose public keys the reference uses to seal and
    // verify.
    auto made = device_public_keys(kScope, true);
    ASSERT_TRUE(made);
    keys = *made;
  }

  Json seal_request(std::string_view plaintext, Json extra = Json::object()) const {
    Json r = {{"op", "seal"},
              {"device_public_b64", keys.encryption_public_key_b64},
              {"plaintext_b64", base64::encode(plaintext)}};
    // Members of extra are added to the request or replace base members, so a case can set
    // aad_b64.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }

  std::string open(const std::string& envelope_b64, const std::string& scope = kScope) {
    auto opened = open_task_envelope(envelope_b64, scope);
    // A success carries a "text:" prefix, so one string comparison tells an opened plaintext apart
    // from any error code.
    return opened ? "text:" + *opened : opened.error().str();
  }

  DevicePublicKeys keys;
};

TEST_F(DeviceUse, SignaturesVerifyWithTheReference) {
  const std::size_t sizes[] = {0, 1, 1000, kMaxSignaturePayload};
  Json requests = Json::array();
  for (std::size_t size : sizes) {
    std::string payload(size, '\0');
    // Truncating i * 31 + 7 to char gives a varied byte pattern in place of one repeated byte.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + 7);
    const std::string payload_b64 = base64::encode(payload);
    auto signature = sign_with_device_key(payload_b64, kScope);
    ASSERT_TRUE(signature) << size;
    // A 64-byte signature is 88 Base64 characters, ending in "==" because 64 is one more than a
    // multiple of three.
    EXPECT_EQ(signature->size(), 88u);
    EXPECT_TRUE(signature->ends_with("=="));
    // Deterministic: the same payload signs the same way again.
    EXPECT_EQ(sign_with_device_key(payload_b64, kScope).value(), *signature);
    requests.push_back({{"op", "verify"},
                        {"public_b64", keys.signing_public_key_b64},
                        {"message_b64", payload_b64},
                        {"signature_b64", *signature}});
    // The altered-message request is inserted right after the 1,000-byte one, which puts the false
    // answer fourth.
    if (size == 1000) {
      // A signature of another message must not pass, or the check proves nothing.
      requests.push_back({{"op", "verify"},
                          {"public_b64", keys.signing_public_key_b64},
                          {"message_b64", base64::encode(payload + "x")},
                          {"signature_b64", *signature}});
    }
  }
  const Json answers = reference(requests);
  // In request order: sizes 0, 1 and 1,000, the altered message, then the largest payload.
  const bool expected[] = {true, true, true, false, true};
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i]["ok"], expected[i]) << i;
}

TEST_F(DeviceUse, SigningChecksAndTheirOrder) {
  const std::string too_large = base64::encode(std::string(kMaxSignaturePayload + 1, 'p'));
  struct Case {
    std::string label;
    std::string payload_b64;
    std::string scope;
    bool poisoned;
    std::string expected;
  };
  // The size check comes first, even with a bad scope or a poisoned lock. The Base64 form is
  // checked next, before the scope, which is why those cases use "nope". The bundle's presence is
  // checked last. The encoding must be strictly padded standard Base64, with no white space and
  // zero unused bits.
  const Case cases[] = {
      {"too large", too_large, kScope, false, "signature_payload_too_large"},
      {"too large, bad scope", too_large, "nope", false, "signature_payload_too_large"},
      {"too large, poisoned", too_large, kScope, true, "signature_payload_too_large"},
      {"no padding",
       "YWJj"
       "ZA",
       "nope", false, "signature_payload_invalid"},
      {"white space", "YWJj ZA==", "nope", false, "signature_payload_invalid"},
      {"line feed", "YWJjZA==\n", "nope", false, "signature_payload_invalid"},
      {"url-safe", "-_-_", "nope", false, "signature_payload_invalid"},
      {"non-zero trailing bits", "YWJjZB==", "nope", false, "signature_payload_invalid"},
      {"bad scope", "YWJjZA==", "nope", false, "device_scope_invalid"},
      {"poisoned", "YWJjZA==", kScope, true, "credential_store_unavailable"},
      {"no bundle", "YWJjZA==", kOtherScope, false, "device_credentials_missing"},
      {"empty payload", "", kScope, false, "ok"},
  };
  for (const auto& c : cases) {
    // Each case starts from an unpoisoned lock, so a poison from one case cannot leak into the
    // next.
    reset_credential_lock_for_testing();
    if (c.poisoned) poison_lock();
    EXPECT_EQ(code_of(sign_with_device_key(c.payload_b64, c.scope)), c.expected) << c.label;
  }
  reset_credential_lock_for_testing();
  // Signing never creates keys.
  EXPECT_FALSE(raw("device-v2:" + kOtherScope));
}

TEST_F(DeviceUse, EnvelopesSealedByTheReferenceOpen) {
  // An empty plaintext seals to 62 bytes, so this plaintext makes an envelope of exactly
  // kMaxEnvelope bytes, and one byte more exceeds it.
  const std::string max_plaintext(kMaxEnvelope - 62, 'm');
  Json requests = Json::array({
      seal_request(""),
      seal_request("{\"task\":\"plain\"}"),
      seal_request("not json at all \xe2\x82\xac"),
      seal_request(max_plaintext),
      seal_request(max_plaintext + "m"),
      seal_request("bad \xff byte"),
      seal_request("other associated data", {{"aad_b64", base64::encode(std::string("A2"))}}),
  });
  const Json answers = reference(requests);
  std::vector<std::string> envelopes;
  for (const auto& a : answers) envelopes.push_back(a["envelope_b64"].get<std::string>());

  EXPECT_EQ(unb64(envelopes[0]).size(), 62u);
  EXPECT_EQ(open(envelopes[0]), "text:");
  EXPECT_EQ(open(envelopes[1]), "text:{\"task\":\"plain\"}");
  EXPECT_EQ(open(envelopes[2]), "text:not json at all \xe2\x82\xac");
  EXPECT_EQ(unb64(envelopes[3]).size(), kMaxEnvelope);
  EXPECT_TRUE(open(envelopes[3]) == "text:" + max_plaintext);
  EXPECT_EQ(unb64(envelopes[4]).size(), kMaxEnvelope + 1);
  EXPECT_EQ(open(envelopes[4]), "envelope_invalid");
  EXPECT_EQ(open(envelopes[5]), "envelope_plaintext_invalid");
  EXPECT_EQ(open(envelopes[6]), "envelope_open_failed");
  // Sealed to another device.
  ASSERT_TRUE(device_public_keys(kOtherScope, true));
  EXPECT_EQ(open(envelopes[1], kOtherScope), "envelope_open_failed");

  // The oversized envelope is refused before any key or lock is touched.
  poison_lock();
  EXPECT_EQ(open(envelopes[4], "nope"), "envelope_invalid");
  EXPECT_EQ(open(envelopes[1]), "credential_store_unavailable");
  reset_credential_lock_for_testing();
  // A valid scope with no bundle still yields envelope_invalid, so the size check also precedes
  // the bundle lookup.
  EXPECT_EQ(open(envelopes[4], std::string(64, 'e')), "envelope_invalid");
}

TEST_F(DeviceUse, EveryTamperedRegionIsRefused) {
  const Json answers = reference(Json::array({seal_request("a task of some length")}));
  const auto envelope = unb64(answers[0]["envelope_b64"].get<std::string>());
  ASSERT_EQ(open(b64(envelope)), "text:a task of some length");
  struct Case {
    std::string region;
    std::size_t offset;
    std::string expected;
  };
  // Envelope layout by offset: bytes 0 and 1 are the prefix, 2 to 33 the ephemeral public key, 34
  // to 45 the nonce, then the ciphertext, and the last 16 bytes the tag. A flipped bit in the
  // prefix fails the form check; anywhere else it fails authentication.
  const Case cases[] = {
      {"prefix", 0, "envelope_invalid"},
      {"prefix", 1, "envelope_invalid"},
      {"ephemeral key", 2, "envelope_open_failed"},
      {"ephemeral key", 33, "envelope_open_failed"},
      {"nonce", 34, "envelope_open_failed"},
      {"nonce", 45, "envelope_open_failed"},
      {"ciphertext", 46, "envelope_open_failed"},
      {"ciphertext", envelope.size() - 17, "envelope_open_failed"},
      {"tag", envelope.size() - 16, "envelope_open_failed"},
      {"tag", envelope.size() - 1, "envelope_open_failed"},
  };
  for (const auto& c : cases) {
    auto bad = envelope;
    // Flipping only the lowest bit keeps each change minimal.
    bad[c.offset] ^= 0x01;
    EXPECT_EQ(open(b64(bad)), c.expected) << c.region << " @" << c.offset;
  }
  // The prefix in another case or order.
  for (std::string_view prefix : {"a1", "1A", "B1", "A2"}) {
    auto bad = envelope;
    bad[0] = static_cast<std::uint8_t>(prefix[0]);
    bad[1] = static_cast<std::uint8_t>(prefix[1]);
    EXPECT_EQ(open(b64(bad)), "envelope_invalid") << prefix;
  }
  // Truncated to 61 bytes, and text that is not Base64.
  EXPECT_EQ(open(b64(std::span<const std::uint8_t>(envelope.data(), 61))), "envelope_invalid");
  EXPECT_EQ(open(b64(std::span<const std::uint8_t>(envelope.data(), 62))), "envelope_open_failed");
  EXPECT_EQ(open("QTE"), "envelope_invalid");
  // Unpadded Base64 and a trailing space are both refused as malformed.
  EXPECT_EQ(open(b64(envelope) + " "), "envelope_invalid");
}

TEST_F(DeviceUse, SmallOrderEphemeralKeysFailTheZeroCheck) {
  // With these keys every shared secret is all zero, so the reference seals with zeros.
  const auto& small_order = test::kX25519SmallOrderPointsHex;
  Json requests = Json::array();
  for (const auto& hex : small_order) {
    std::vector<std::uint8_t> point;
    // Same hex-to-byte conversion as elsewhere, without a guard for an odd digit count.
    for (std::size_t i = 0; i < hex.size(); i += 2)
      point.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    // The reference seals each envelope with the given point as its ephemeral key, an all-zero
    // shared secret and a fixed nonce, as an opener without a zero check would derive.
    requests.push_back({{"op", "seal_raw_ephemeral"},
                        {"device_public_b64", keys.encryption_public_key_b64},
                        {"ephemeral_public_b64", b64(point)},
                        {"shared_b64", b64(std::vector<std::uint8_t>(32, 0))},
                        {"nonce_b64", b64(std::vector<std::uint8_t>(12, 1))},
                        {"plaintext_b64", base64::encode(std::string("forged"))}});
  }
  const Json answers = reference(requests);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Opening must fail for every point, so the opener refuses an all-zero shared secret instead
    // of decrypting with it.
    EXPECT_EQ(open(answers[i]["envelope_b64"].get<std::string>()), "envelope_open_failed") << small_order[i];
  }
}

TEST_F(DeviceUse, EnvelopeBundleFailures) {
  const Json answers = reference(Json::array({seal_request("x")}));
  const std::string envelope = answers[0]["envelope_b64"].get<std::string>();
  // The envelope is well formed, so the scope check is what refuses it.
  EXPECT_EQ(open(envelope, "nope"), "device_scope_invalid");
  EXPECT_EQ(open(envelope, std::string(64, 'e')), "device_credentials_missing");
  // Opening for a scope with no bundle does not create one.
  EXPECT_FALSE(raw("device-v2:" + std::string(64, 'e')));
}

}  // namespace
}  // namespace norva::credentials::testing
