// The two uses of the device's private keys: signing a payload with the Ed25519 key
// and opening a task envelope with the X25519 key.
#include <algorithm>

#include "credentials/credential_store.hpp"
#include "credentials/device_credentials.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"

namespace norva::credentials {
namespace {

constexpr std::string_view kOpenFailed = "envelope_open_failed";
constexpr std::uint8_t kEnvelopePrefix[2] = {'A', '1'};

constexpr std::size_t kEphemeralOffset = 2;
constexpr std::size_t kNonceOffset = 34;
constexpr std::size_t kSealedOffset = 46;

// Loads the scope's bundle under the held lock; no bundle is "device_credentials_missing".
Result<DeviceCredentialBundle> require_bundle(std::string_view scope) {
  auto loaded = load_device_bundle(scope);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return fail("device_credentials_missing");
  return std::move(**loaded);
}

}  // namespace

Result<std::string> sign_with_device_key(std::string_view payload_b64, std::string_view scope) {
  // The payload is judged before the lock, so a bad one never waits for it.
  auto payload = base64::decode(payload_b64);
  if (!payload) return fail("signature_payload_invalid");
  if (payload->size() > kMaxSignaturePayload) return fail("signature_payload_too_large");

  auto guard = lock_credential_store();
  if (!guard) return fail(guard.error());
  auto bundle = require_bundle(scope);
  if (!bundle) return fail(bundle.error());
  auto seed = decode_key_b64(bundle->signing_private_key_b64);
  if (!seed) return fail(seed.error());
  auto signature = crypto::ed25519_sign(seed->span(), *payload);
  if (!signature) return fail("stored_device_key_invalid");
  return base64::encode(*signature);
}

Result<std::string> open_task_envelope(std::string_view ciphertext_b64, std::string_view scope) {
  // Format checks come before the lock and before any key is touched.
  auto envelope = base64::decode(ciphertext_b64);
  if (!envelope || envelope->size() < kMinEnvelope || envelope->size() > kMaxEnvelope ||
      !std::equal(std::begin(kEnvelopePrefix), std::end(kEnvelopePrefix), envelope->begin())) {
    return fail("envelope_invalid");
  }
  const std::span<const std::uint8_t> bytes(*envelope);
  const auto ephemeral = bytes.subspan<kEphemeralOffset, 32>();
  const auto nonce = bytes.subspan<kNonceOffset, crypto::kGcmNonceSize>();

  auto guard = lock_credential_store();
  if (!guard) return fail(guard.error());
  auto bundle = require_bundle(scope);
  if (!bundle) return fail(bundle.error());
  auto device_key = decode_key_b64(bundle->encryption_private_key_b64);
  if (!device_key) return fail(device_key.error());

  auto shared = crypto::x25519_shared_secret(device_key->span(), ephemeral);
  if (!shared) return fail(kOpenFailed);
  // A small-order ephemeral key gives an all-zero secret that anyone could compute.
  if (std::all_of(shared->data(), shared->data() + shared->size(), [](std::uint8_t b) { return b == 0; })) {
    return fail(kOpenFailed);
  }
  auto device_public = crypto::x25519_public_key(device_key->span());
  if (!device_public) return fail(kOpenFailed);

  // Sized up front and filled by copy: vector::insert here trips a false
  // stringop-overflow warning of g++ 12 at -O2.
  std::vector<std::uint8_t> info(kEnvelopeInfoContext.size() + ephemeral.size() + device_public->size());
  auto out = std::copy(kEnvelopeInfoContext.begin(), kEnvelopeInfoContext.end(), info.begin());
  out = std::copy(ephemeral.begin(), ephemeral.end(), out);
  std::copy(device_public->begin(), device_public->end(), out);
  auto key = crypto::hkdf_sha256(shared->span(), {}, info, 32);
  if (!key || key->size() != 32) return fail(kOpenFailed);

  // Opened straight into the text that is handed back: a plaintext of megabytes is
  // neither zero-filled first nor copied afterwards.
  const auto sealed = bytes.subspan(kSealedOffset);
  const std::size_t length = sealed.size() - crypto::kGcmTagSize;
  bool opened = false;
  std::string text;
  // The length comes from here, not from the callback's argument: g++ 12's library
  // passes the grown capacity there instead of the asked size.
  text.resize_and_overwrite(length, [&](char* data, std::size_t) {
    opened = crypto::aes256_gcm_open_into(std::span<const std::uint8_t, 32>(key->data(), 32), nonce,
                                          std::span<const std::uint8_t>(kEnvelopePrefix), sealed,
                                          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data), length));
    return opened ? length : 0;
  });
  if (!opened) return fail(kOpenFailed);
  if (!text::is_valid_utf8(text)) {
    crypto::wipe(text);
    return fail("envelope_plaintext_invalid");
  }
  return text;
}

}  // namespace norva::credentials
