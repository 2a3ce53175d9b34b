#pragma once
// Device credentials: per device scope, an Ed25519 signing key, an X25519 encryption
// key and a proof counter that only grows, stored together as one text entry
// "device-v2:<scope>". Plus payload signing and the opening of task envelopes, which
// use those keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::credentials {

inline constexpr std::string_view kDeviceBundleSchema = "norva-device-credentials-v2";
inline constexpr std::string_view kDeviceAccountPrefix = "device-v2:";
inline constexpr std::size_t kMaxDeviceBundleText = 1024;

struct DeviceCredentialBundle {
  std::string schema_version;
  std::string signing_private_key_b64;
  std::string encryption_private_key_b64;
  std::uint64_t proof_counter = 0;

  DeviceCredentialBundle() = default;
  DeviceCredentialBundle(const DeviceCredentialBundle&) = default;
  DeviceCredentialBundle& operator=(const DeviceCredentialBundle&) = default;
  DeviceCredentialBundle(DeviceCredentialBundle&&) noexcept = default;
  DeviceCredentialBundle& operator=(DeviceCredentialBundle&&) noexcept = default;
  ~DeviceCredentialBundle();  // wipes the key texts
};

struct DevicePublicKeys {
  std::string encryption_public_key_b64;
  std::string signing_public_key_b64;
  // The reply object, members in key byte order.
  json::Json to_json() const;
};

// Operations for use with the credential lock held (none takes it).
Result<std::string> device_credential_name(std::string_view scope);
Result<std::optional<DeviceCredentialBundle>> load_device_bundle(std::string_view scope);
Status store_device_bundle(std::string_view scope, const DeviceCredentialBundle& bundle);
Status check_device_bundle(const DeviceCredentialBundle& bundle);
Result<crypto::Key32> decode_key_b64(std::string_view text);

// The strict reader and the writer of the stored text.
std::optional<DeviceCredentialBundle> parse_device_bundle(std::string_view text);
std::string serialize_device_bundle(const DeviceCredentialBundle& bundle);

// The web UI's commands; each takes the credential lock.
Result<DevicePublicKeys> device_public_keys(std::string_view scope, bool create_if_missing);
Result<std::uint64_t> next_proof_counter(std::string_view scope);
Status delete_device_credentials(std::string_view scope);
// Base64 of the 64-byte Ed25519 signature of the decoded payload.
Result<std::string> sign_with_device_key(std::string_view payload_b64, std::string_view scope);
// The UTF-8 plaintext of an "A1" task envelope sealed to the scope's X25519 key.
Result<std::string> open_task_envelope(std::string_view ciphertext_b64, std::string_view scope);

inline constexpr std::size_t kMaxSignaturePayload = std::size_t{2} * 1024 * 1024;
inline constexpr std::size_t kMinEnvelope = 62;
inline constexpr std::size_t kMaxEnvelope = std::size_t{4} * 1024 * 1024;
inline constexpr std::string_view kEnvelopeInfoContext = "norva-task-envelope-v1";

}  // namespace norva::credentials
