#pragma once
// Sealed delivery records: the web UI's record of a claimed turn, encrypted under a key
// of its own identity (user, device, execution session, signing key, connector kind),
// with that identity as associated data, so a record opens only for the identity it was
// sealed for. The record is "CD1", a fresh nonce, and AES-256-GCM ciphertext and tag,
// exchanged as standard padded Base64.
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::customer {

using json::Json;

inline constexpr std::string_view kDeliveryKeyMissing = "connector_delivery_key_missing";
inline constexpr std::string_view kDeliveryAuthenticationFailed = "connector_delivery_authentication_failed";
inline constexpr std::string_view kDeliveryKeyAccountPrefix = "customer-delivery-v1:";
inline constexpr std::size_t kMaxDeliveryPlaintextBytes = 8'388'608;
inline constexpr std::size_t kMinDeliveryRecordBytes = 31;
inline constexpr std::size_t kMaxDeliveryRecordBytes = kMaxDeliveryPlaintextBytes + kMinDeliveryRecordBytes;
inline constexpr std::size_t kMaxDeliveryTextBytes = 11'184'852;  // Base64 of the largest record

// ["norva-customer-delivery-v1", identity] as compact JSON, after the identity's checks.
Result<std::string> delivery_binding_document(const Json& identity);
Result<crypto::Key32> delivery_key(const Json& identity, bool create);

Result<std::string> seal_customer_delivery(const Json& identity, const Json& value);
Result<Json> open_customer_delivery(const Json& identity, std::string_view ciphertext);

}  // namespace norva::customer
