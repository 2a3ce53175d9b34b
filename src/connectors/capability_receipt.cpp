/*
 * Completes a capability receipt and stores it. The compact, key-sorted text of the receipt as
 * given is hashed with SHA-256. The hash and an identifier built from the current time, the
 * connector kind and the hash are added. The completed object is written as pretty text,
 * atomically, under the local application data folder.
 */
#include "connectors/capability_receipt.hpp"

#include <exception>

#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace norva::connectors {

using json::Json;

Result<std::string> capability_payload_text(const Json& receipt) {
  try {
    return json::write_compact_sorted(receipt);
  } catch (const std::exception&) {
    return fail(kReceiptInvalid);
  }
}

Result<Json> write_capability_receipt(Json receipt) {
  if (!receipt.is_object()) return fail(kReceiptInvalid);
  auto payload = capability_payload_text(receipt);
  // A payload that cannot be written and one over 65,536 bytes give the same error.
  if (!payload || payload->size() > kMaxCapabilityPayloadBytes) return fail(kReceiptInvalid);
  const std::string payload_sha256 = digest::sha256_hex(*payload);

  // Independent of the proof's own times: this reading names the file.
  auto millis = clock::unix_millis_now();
  if (!millis) return fail(kReceiptTimeInvalid);

  auto kind = receipt.find("connector_kind");
  if (kind == receipt.end() || !kind->is_string()) return fail(kReceiptInvalid);
  // For example, millisecond reading 123456 and kind "openai_api" give "123456-openai_api-"
  // followed by the first 16 hex digits of the payload digest.
  const std::string receipt_id =
      std::to_string(*millis) + "-" + kind->get<std::string>() + "-" + payload_sha256.substr(0, 16);
  // Both members are added after hashing, so the digest covers the receipt without them;
  // re-checking it means removing both first.
  receipt["receipt_id"] = receipt_id;
  receipt["receipt_payload_sha256"] = payload_sha256;

  Json completed = json::sorted_keys(receipt);
  std::string file_text;
  try {
    file_text = json::write_pretty_receipt(completed);
  } catch (const std::exception&) {
    return fail(kReceiptInvalid);
  }

  auto base = folders::local_app_data();
  if (!base) return fail(kReceiptPathUnavailable);
  const auto folder = *base / "NORVA" / "capability-receipts";
  if (!files::create_directories_flushed(folder, *base / "NORVA")) return fail(kReceiptWriteFailed);
  // The file name is the receipt identifier, so a second write of the same receipt in a different
  // millisecond gives a second file.
  if (!files::write_atomic(folder / (receipt_id + ".json"), file_text)) return fail(kReceiptWriteFailed);
  return completed;
}

}  // namespace norva::connectors
