#pragma once
// Capability receipts: the proof that a connector served a model, kept as a pretty JSON
// file under the local application data folder ("NORVA/capability-receipts") and
// replied to the web UI exactly as written. The program only ever writes these files.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::connectors {

inline constexpr std::string_view kCapabilityReceiptSchema = "norva-capability-receipt-v1";
// The program's own version text, as receipts record it.
inline constexpr std::string_view kAppVersion = "0.1.37";
inline constexpr std::size_t kMaxCapabilityPayloadBytes = 65'536;

inline constexpr std::string_view kReceiptInvalid = "capability_receipt_invalid";
inline constexpr std::string_view kReceiptTimeInvalid = "capability_receipt_time_invalid";
inline constexpr std::string_view kReceiptPathUnavailable = "capability_receipt_path_unavailable";
inline constexpr std::string_view kReceiptWriteFailed = "capability_receipt_write_failed";

// The compact text the digest binds: members in key byte order, no white space.
// "capability_receipt_invalid" when it cannot be written (a string that is not UTF-8).
Result<std::string> capability_payload_text(const json::Json& receipt);

// Completes the receipt with `receipt_payload_sha256` and `receipt_id`, writes it as
// "<receipt_id>.json" through the atomic writer and returns the completed object
// (members in key byte order). Errors: "capability_receipt_invalid",
// "capability_receipt_time_invalid", "capability_receipt_path_unavailable",
// "capability_receipt_write_failed".
Result<json::Json> write_capability_receipt(json::Json receipt);

}  // namespace norva::connectors
