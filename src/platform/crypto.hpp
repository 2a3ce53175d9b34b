#pragma once
// The one crypto layer, on OpenSSL 3: HMAC-SHA-256, HKDF-SHA-256, Ed25519 from a raw
// seed, X25519 with raw keys, AES-256-GCM, secure random bytes and wiping. SHA-256
// lives in digest.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norva::crypto {

// Overwrites memory in a way the optimiser does not remove.
void wipe(void* data, std::size_t size) noexcept;
void wipe(std::string& text) noexcept;

// Allocator that wipes memory before giving it back, so secret buffers leave nothing
// behind on free or on growth.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A fixed-size secret that is wiped when it goes out of scope.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  SecretArray(const SecretArray& other) : bytes_(other.bytes_) {}
  SecretArray& operator=(const SecretArray& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretArray() { wipe(bytes_.data(), N); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using Key32 = SecretArray<32>;
using PublicKey32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

// Fills `out` from the operating system's secure random source; false when it failed
// (then `out` holds nothing usable).
bool random_bytes(std::span<std::uint8_t> out) noexcept;
// Test seam: replaces the random source (nullptr: back to the operating system's).
void set_random_source_for_testing(bool (*source)(std::span<std::uint8_t> out));

std::optional<std::array<std::uint8_t, 32>> hmac_sha256(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> message);

// HKDF-SHA-256 of RFC 5869; an empty salt means the default of 32 zero bytes.
// At most 255 * 32 bytes of output.
std::optional<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> input_key_material,
                                       std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
                                       std::size_t length);

// Ed25519 of RFC 8032 (pure, no context) from the 32-byte secret seed.
std::optional<PublicKey32> ed25519_public_key(std::span<const std::uint8_t, 32> seed);
std::optional<Signature64> ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message);
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// X25519 of RFC 7748 with raw 32-byte keys (clamping applied by the function).
std::optional<PublicKey32> x25519_public_key(std::span<const std::uint8_t, 32> private_key);
// The raw shared secret; none when the derivation fails. OpenSSL refuses an all-zero
// result (a peer key of small order) itself; callers check for zero again anyway.
std::optional<Key32> x25519_shared_secret(std::span<const std::uint8_t, 32> private_key,
                                          std::span<const std::uint8_t, 32> peer_public_key);

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// AES-256-GCM; the result is the ciphertext followed by the 16-byte tag.
std::optional<std::vector<std::uint8_t>> aes256_gcm_seal(std::span<const std::uint8_t, 32> key,
                                                         std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                         std::span<const std::uint8_t> associated_data,
                                                         std::span<const std::uint8_t> plaintext);

// Opens ciphertext+tag. The plaintext is only handed out after the tag verified; on
// any failure none of it is returned (the scratch buffer is wiped).
std::optional<SecretBytes> aes256_gcm_open(std::span<const std::uint8_t, 32> key,
                                           std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                           std::span<const std::uint8_t> associated_data,
                                           std::span<const std::uint8_t> ciphertext_and_tag);
// The same into `plaintext`, which must be exactly as long as the ciphertext without
// its tag: for callers that keep the result in their own buffer. On any failure the
// buffer is wiped and false returned.
bool aes256_gcm_open_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
                          std::span<const std::uint8_t> associated_data,
                          std::span<const std::uint8_t> ciphertext_and_tag, std::span<std::uint8_t> plaintext);

}  // namespace norva::crypto
