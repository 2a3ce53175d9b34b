/*
 * Checks the cryptographic wrappers against published test vectors for HMAC-SHA256, HKDF-SHA256,
 * Ed25519, X25519 and AES-256-GCM, and also checks that tampered input is refused, that the random
 * source can be swapped out, and that wipe zeroes a string's buffer. Small helpers turn hex and
 * text literals into byte vectors and fixed-size spans, and turn results back into lowercase hex
 * for comparison. Each result arrives as a value that may be empty, so every test asserts success
 * before dereferencing it.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/digest.hpp"
#include "x25519_vectors.hpp"

namespace norva::crypto {
namespace {

// Reads two hex digits at a time, so "0b0c" gives {0x0b, 0x0c}. A trailing odd digit is dropped
// ("abc" gives {0xab}), an empty string gives an empty vector, and std::stoi throws if a pair
// holds no hex digit.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <class Bytes>
std::string to_hex(const Bytes& bytes) {
  return digest::to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// The caller must pass at least 32 bytes, because the fixed extent is taken as given without any
// check on the vector's size.
std::span<const std::uint8_t, 32> key32(const std::vector<std::uint8_t>& v) {
  return std::span<const std::uint8_t, 32>(v.data(), 32);
}

// Copies only the characters of the text and adds no terminator, so "Jefe" becomes 4 bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Crypto, HmacSha256Rfc4231) {
  struct Case {
    std::vector<std::uint8_t> key, message;
    std::string mac;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : cases) {
    auto mac = hmac_sha256(c.key, c.message);
    ASSERT_TRUE(mac);
    EXPECT_EQ(to_hex(*mac), c.mac);
  }
}

TEST(Crypto, HkdfSha256Rfc5869) {
  struct Case {
    std::vector<std::uint8_t> salt, info;
    std::string okm;
  };
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  const Case cases[] = {
      {hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // No salt: extraction with the default of hash-length zero bytes.
      {{}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Both vectors ask for 42 bytes of output, which is 84 hex characters.
    auto okm = hkdf_sha256(ikm, c.salt, c.info, 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(to_hex(*okm), c.okm);
  }
  // An output length of zero is refused rather than answered with an empty key.
  EXPECT_FALSE(hkdf_sha256(ikm, {}, {}, 0));
  // The limit is 255 blocks of 32 bytes, which is 8160 bytes, so asking for 8161 must fail.
  EXPECT_FALSE(hkdf_sha256(ikm, {}, {}, 255 * 32 + 1));
}

TEST(Crypto, Ed25519Rfc8032) {
  struct Case {
    std::string seed, public_key, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
       "aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const auto seed = hex(c.seed);
    const auto message = hex(c.message);
    auto pub = ed25519_public_key(key32(seed));
    ASSERT_TRUE(pub);
    EXPECT_EQ(to_hex(*pub), c.public_key);
    auto sig = ed25519_sign(key32(seed), message);
    ASSERT_TRUE(sig);
    EXPECT_EQ(to_hex(*sig), c.signature);
    EXPECT_TRUE(ed25519_verify(*pub, message, *sig));
    auto bad = *sig;
    // Flipping only the lowest bit of the first signature byte must still make verification fail.
    bad[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(*pub, message, bad));
  }
}

TEST(Crypto, X25519Rfc7748) {
  const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_key(key32(alice));
  auto bob_pub = x25519_public_key(key32(bob));
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(to_hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = x25519_shared_secret(key32(alice), *bob_pub);
  auto ba = x25519_shared_secret(key32(bob), *alice_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(to_hex(*ba), to_hex(*ab));
}

TEST(Crypto, X25519SmallOrderPeersGiveNoSecret) {
  const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto& small_order = test::kX25519SmallOrderPointsHex;
  for (const auto& point : small_order) {
    // The vector made by hex(point) lives until the end of this statement, so the span over it
    // stays valid for the whole call.
    auto shared = x25519_shared_secret(key32(alice), key32(hex(point)));
    // Refusing the point and returning 64 zero hex digits (32 zero bytes) both count as passing.
    if (shared) {
      // Should the library ever hand one out, it must be the all-zero secret that
      // callers refuse.
      EXPECT_EQ(to_hex(*shared), std::string(64, '0')) << point;
    }
  }
}

TEST(Crypto, AesGcmVectorsAndTampering) {
  // A fixed key and nonce make the sealed output repeatable, so it can be compared with literal
  // hex.
  const std::vector<std::uint8_t> key(32, 0), nonce(12, 0);
  const std::span<const std::uint8_t, 12> n(nonce.data(), 12);
  struct Case {
    std::vector<std::uint8_t> plaintext;
    std::string sealed;
  };
  const Case cases[] = {
      {{}, "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::vector<std::uint8_t>(16, 0), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const auto& c : cases) {
    auto sealed = aes256_gcm_seal(key32(key), n, {}, c.plaintext);
    ASSERT_TRUE(sealed);
    // The sealed output is the ciphertext followed by a 16-byte tag: empty plaintext gives 16
    // bytes and 16 bytes of plaintext give 32.
    EXPECT_EQ(to_hex(*sealed), c.sealed);
    auto opened = aes256_gcm_open(key32(key), n, {}, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), c.plaintext);
  }

  const auto aad = bytes_of("A1");
  const auto plaintext = bytes_of("a message of some length");
  auto sealed = aes256_gcm_seal(key32(key), n, aad, plaintext);
  ASSERT_TRUE(sealed);
  // Every byte is flipped in turn, in the ciphertext and in the tag alike, and each single change
  // must make opening fail.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    auto bad = *sealed;
    bad[i] ^= 0x80;
    EXPECT_FALSE(aes256_gcm_open(key32(key), n, aad, bad)) << "byte " << i;
  }
  EXPECT_FALSE(aes256_gcm_open(key32(key), n, bytes_of("A2"), *sealed));
  // Fifteen bytes is shorter than the tag, so this input cannot be split into ciphertext and tag.
  EXPECT_FALSE(aes256_gcm_open(key32(key), n, aad, std::span<const std::uint8_t>(sealed->data(), 15)));
  auto other_key = key;
  // A key that differs only in its last byte must also be refused.
  other_key[31] = 1;
  EXPECT_FALSE(aes256_gcm_open(key32(other_key), n, aad, *sealed));
}

TEST(Crypto, RandomBytesDifferAndSeamReplacesSource) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  // Two separate 32-byte draws coming out equal would point to a broken source.
  EXPECT_NE(a, b);
  // While this replacement is installed, random_bytes passes on the source's failure.
  set_random_source_for_testing([](std::span<std::uint8_t>) { return false; });
  EXPECT_FALSE(random_bytes(a));
  // Passing nullptr brings back the default source, as the successful call that follows shows.
  set_random_source_for_testing(nullptr);
  EXPECT_TRUE(random_bytes(a));
}

TEST(Crypto, WipeClearsTextAndCapacity) {
  std::string secret(100, 's');
  // The buffer pointer is taken before the wipe so that its 100 bytes can be read afterwards and
  // checked to be zero.
  char* data = secret.data();
  wipe(secret);
  EXPECT_TRUE(secret.empty());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(data[i], '\0');
}

}  // namespace
}  // namespace norva::crypto
