/*
 * Implements the crypto layer on OpenSSL 3. Each function builds short-lived OpenSSL objects (key,
 * digest, cipher or KDF context) held by unique_ptrs with matching free functions, runs one
 * operation, and turns any OpenSSL failure or unexpected output length into nullopt or false.
 * Random bytes come from getrandom unless a test has installed a source through an atomic function
 * pointer, which is the only mutable shared state. Derived secrets leave as SecretBytes or Key32,
 * which wipe their memory. aes256_gcm_open allocates a buffer and delegates to
 * aes256_gcm_open_into, which wipes that buffer on any failure.
 */
#include "platform/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace norva::crypto {
namespace {

// Deleters let unique_ptr free each OpenSSL object on every early return, so no failure path leaks
// a key or context.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct KdfDeleter {
  void operator()(EVP_KDF* p) const noexcept { EVP_KDF_free(p); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Null selects the operating system source; it is atomic so a test can swap it while other threads
// draw random bytes.
std::atomic<bool (*)(std::span<std::uint8_t>)> g_random_override{nullptr};

// getrandom may return fewer bytes than asked, so the loop resumes at the offset reached (say 256
// of 300 done, then 44 more requested). EINTR is retried, any other error gives false, and an
// empty span returns true at once.
bool os_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// On a bad key OpenSSL returns null, so the Pkey holds null; callers check it before use.
Pkey private_key(int type, std::span<const std::uint8_t, 32> raw) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
}

std::optional<PublicKey32> raw_public_key(EVP_PKEY* key) {
  if (key == nullptr) return std::nullopt;
  PublicKey32 out{};
  // len goes in as the buffer size and comes back as the key length written; anything but 32 is
  // refused.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

// A span's data pointer may be null for an empty span; OpenSSL wants a valid one.
const unsigned char* nonnull(std::span<const std::uint8_t> bytes) {
  // Static so the returned pointer stays valid after the call; it is never written through.
  static const unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
  // Null or zero-size input is skipped; OPENSSL_cleanse is not removed by the optimiser.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) noexcept {
  // The whole capacity, so bytes left by a shrink are covered too.
  if (text.capacity() != 0) OPENSSL_cleanse(text.data(), text.capacity());
  // Clearing after the cleanse leaves size 0 but keeps the wiped capacity.
  text.clear();
}

bool random_bytes(std::span<std::uint8_t> out) noexcept {
  // The pointer is loaded on each call, so an installed or removed override applies from the next
  // call on.
  if (auto source = g_random_override.load()) return source(out);
  return os_random(out);
}

void set_random_source_for_testing(bool (*source)(std::span<std::uint8_t> out)) { g_random_override.store(source); }

std::optional<std::array<std::uint8_t, 32>> hmac_sha256(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // HMAC takes the key length as int; the output length must come back as exactly 32.
  if (HMAC(EVP_sha256(), nonnull(key), static_cast<int>(key.size()), nonnull(message), message.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> input_key_material,
                                       std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
                                       std::size_t length) {
  // HKDF can expand to at most 255 hash blocks: 255 * 32 = 8160 bytes. Zero length is refused as
  // well.
  if (length == 0 || length > 255 * 32) return std::nullopt;
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  // A writable array because OSSL_PARAM_construct_utf8_string takes char*; size 0 lets OpenSSL
  // measure the string.
  char digest_name[] = "SHA256";
  // Five slots: digest, key, optional salt, info and the end marker. Without salt the end marker
  // lands at index 3.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(nonnull(input_key_material)), input_key_material.size());
  // No salt parameter: HKDF then extracts with hash-length zero bytes (RFC 5869).
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
  }
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(nonnull(info)), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // SecretBytes so the derived key material is wiped when the vector is freed.
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
  return out;
}

std::optional<PublicKey32> ed25519_public_key(std::span<const std::uint8_t, 32> seed) {
  Pkey key = private_key(EVP_PKEY_ED25519, seed);
  return raw_public_key(key.get());
}

std::optional<Signature64> ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message) {
  Pkey key = private_key(EVP_PKEY_ED25519, seed);
  if (!key) return std::nullopt;
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is given and the message is signed in one
  // EVP_DigestSign call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  Signature64 sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, nonnull(message), message.size()) != 1 || len != sig.size()) {
    return std::nullopt;
  }
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only a result of 1 verifies; 0 (bad signature) and negative errors both give false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), nonnull(message), message.size()) == 1;
}

std::optional<PublicKey32> x25519_public_key(std::span<const std::uint8_t, 32> private_key_bytes) {
  Pkey key = private_key(EVP_PKEY_X25519, private_key_bytes);
  return raw_public_key(key.get());
}

std::optional<Key32> x25519_shared_secret(std::span<const std::uint8_t, 32> private_key_bytes,
                                          std::span<const std::uint8_t, 32> peer_public_key) {
  Pkey own = private_key(EVP_PKEY_X25519, private_key_bytes);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  // Both keys are built before checking, and either one failing gives none.
  if (!own || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  // Key32 wipes the shared secret when it is destroyed.
  Key32 out;
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> aes256_gcm_seal(std::span<const std::uint8_t, 32> key,
                                                         std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                         std::span<const std::uint8_t> associated_data,
                                                         std::span<const std::uint8_t> plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // The cipher is set first, then the nonce length (12), then key and nonce, because the length
  // must be set before the nonce is installed.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  int len = 0;
  // A null output pointer feeds the associated data into the tag only; empty data is skipped.
  if (!associated_data.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                                    static_cast<int>(associated_data.size())) != 1) {
    return std::nullopt;
  }
  // One extra tag's room so the tag is written right after the ciphertext: a 100-byte plaintext
  // gives 116 bytes, tag at offset 100.
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return std::nullopt;
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return std::nullopt;
  written += len;
  // GCM's final step writes no bytes, so exactly plaintext.size() bytes must have come out.
  if (static_cast<std::size_t>(written) != plaintext.size()) return std::nullopt;
  // The tag is only available after EncryptFinal has run.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out.data() + written) != 1) {
    return std::nullopt;
  }
  return out;
}

bool aes256_gcm_open_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
                          std::span<const std::uint8_t> associated_data,
                          std::span<const std::uint8_t> ciphertext_and_tag, std::span<std::uint8_t> plaintext) {
  // Shorter than 16 bytes cannot even hold the tag.
  if (ciphertext_and_tag.size() < kGcmTagSize) return false;
  const std::size_t body = ciphertext_and_tag.size() - kGcmTagSize;
  // The caller's buffer must match the body exactly: 40 input bytes mean a 24-byte plaintext.
  if (plaintext.size() != body) return false;
  // Decrypted bytes stay in the caller's buffer, and are wiped there, unless the tag
  // verifies.
  bool ok = false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t tag[kGcmTagSize];
  // The tag is copied into a local array because SET_TAG takes a non-const pointer.
  std::memcpy(tag, ciphertext_and_tag.data() + body, kGcmTagSize);
  // Scratch for DecryptFinal, which must report zero bytes written.
  std::uint8_t final_block[32];
  if (ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      (associated_data.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                                    static_cast<int>(associated_data.size())) == 1)) {
    int written = 0;
    ok = true;
    // An empty body skips the update, so only the tag over the associated data is checked.
    if (body != 0) {
      ok = EVP_DecryptUpdate(ctx.get(), plaintext.data(), &len, ciphertext_and_tag.data(), static_cast<int>(body)) ==
               1 &&
           static_cast<std::size_t>(len) == body;
      written = len;
    }
    // GCM is a stream mode: the final step only checks the tag and writes nothing.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), final_block, &len) == 1 && len == 0 &&
         static_cast<std::size_t>(written) == body;
  }
  // Covers every failure, including a context that could not be allocated, so no unverified bytes
  // remain in the caller's buffer.
  if (!ok) wipe(plaintext.data(), plaintext.size());
  return ok;
}

std::optional<SecretBytes> aes256_gcm_open(std::span<const std::uint8_t, 32> key,
                                           std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                           std::span<const std::uint8_t> associated_data,
                                           std::span<const std::uint8_t> ciphertext_and_tag) {
  if (ciphertext_and_tag.size() < kGcmTagSize) return std::nullopt;
  // Sized from the input so aes256_gcm_open_into's exact-length check holds; a too-short input was
  // refused just above.
  SecretBytes plaintext(ciphertext_and_tag.size() - kGcmTagSize);
  if (!aes256_gcm_open_into(key, nonce, associated_data, ciphertext_and_tag, plaintext)) return std::nullopt;
  return plaintext;
}

}  // namespace norva::crypto
