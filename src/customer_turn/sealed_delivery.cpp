/*
 * Seals and opens delivery records under a per-identity AES-256-GCM key held in the credential
 * store. delivery_binding_document checks the five-member identity and serializes it. That
 * document names the key account through its SHA-256 and also serves as the associated data.
 * seal_customer_delivery creates the key when it is missing, encrypts the compact value under a
 * fresh random nonce, and Base64-encodes the magic, nonce and ciphertext. open_customer_delivery
 * never creates a key; it checks sizes and magic, then decrypts and parses the plaintext back into
 * an object.
 */
#include "customer_turn/sealed_delivery.hpp"

#include <array>

#include "credentials/credential_store.hpp"
#include "customer_journal/journal_store.hpp"
#include "customer_journal/json_values.hpp"
#include "customer_journal/turn_contract.hpp"
#include "platform/base64.hpp"
#include "platform/digest.hpp"

namespace norva::customer {
namespace {

constexpr std::string_view kMagic = "CD1";

bool is_lower_uuid(const Json& value) {
  return value.is_string() && is_uuid_text(value.get_ref<const std::string&>(), false);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<std::string> delivery_binding_document(const Json& identity) {
  // Exactly five members are allowed, so with the kind and the four ids checked below, no other
  // member can be present.
  if (!identity.is_object() || identity.size() != 5) return fail(kJournalInvalid);
  auto kind = identity.find("connectorKind");
  if (kind == identity.end() || !kind->is_string() || (*kind != "codex_subscription" && *kind != "openai_api")) {
    return fail(kJournalInvalid);
  }
  // Each id must be a lower-case UUID string; an upper-case id is refused rather than normalized.
  for (auto name : {"userId", "deviceId", "executionSessionId", "signingKeyId"}) {
    auto it = identity.find(name);
    if (it == identity.end() || !is_lower_uuid(*it)) return fail(kJournalInvalid);
  }
  auto document = compact_json(Json::array({"norva-customer-delivery-v1", identity}));
  if (!document) return fail(kJournalInvalid);
  return std::move(*document);
}

Result<crypto::Key32> delivery_key(const Json& identity, bool create) {
  auto document = delivery_binding_document(identity);
  if (!document) return fail(document.error());
  auto guard = credentials::lock_credential_store();
  if (!guard) return fail(guard.error());
  // The account name is the prefix plus the hex SHA-256 of the binding document, so each distinct
  // identity has its own key. The lambda asks for creation only when create is set.
  return stored_key(
      std::string(kDeliveryKeyAccountPrefix) + digest::sha256_hex(*document),
      [create]() -> Result<KeyCreation> { return create ? KeyCreation::create : KeyCreation::refuse; },
      kDeliveryKeyMissing);
}

Result<std::string> seal_customer_delivery(const Json& identity, const Json& value) {
  // The key first: even a refused value leaves the identity's key behind.
  auto key = delivery_key(identity, true);
  if (!key) return fail(key.error());
  auto document = delivery_binding_document(identity);
  if (!document) return fail(document.error());
  auto plaintext = compact_json(value);
  // The value must be an object whose compact form is at most 8,388,608 bytes.
  if (!value.is_object() || !plaintext || plaintext->size() > kMaxDeliveryPlaintextBytes) {
    return fail(kJournalInvalid);
  }
  std::array<std::uint8_t, crypto::kGcmNonceSize> nonce{};
  // No nonce, no record: a failing random source is never papered over.
  if (!crypto::random_bytes(nonce)) return fail(kJournalInvalid);
  auto sealed = crypto::aes256_gcm_seal(key->span(), nonce, bytes_of(*document), bytes_of(*plaintext));
  // The plaintext is wiped right after sealing, whether sealing succeeded or not.
  crypto::wipe(*plaintext);
  if (!sealed) return fail(kJournalInvalid);
  // The record is laid out as the three-byte magic, then the nonce, then the sealed bytes.
  std::string record(kMagic);
  record.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  record.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return base64::encode(record);
}

Result<Json> open_customer_delivery(const Json& identity, std::string_view ciphertext) {
  auto key = delivery_key(identity, false);
  if (!key) return fail(key.error());
  auto document = delivery_binding_document(identity);
  if (!document) return fail(document.error());
  // Text longer than the Base64 of the largest record is refused before any decoding.
  if (ciphertext.size() > kMaxDeliveryTextBytes) return fail(kJournalInvalid);
  auto record = base64::decode(ciphertext);
  // The minimum length keeps the magic comparison and the nonce slice within the record, and
  // leaves at least 16 bytes after offset 15.
  if (!record || record->size() < kMinDeliveryRecordBytes || record->size() > kMaxDeliveryRecordBytes ||
      !std::equal(kMagic.begin(), kMagic.end(), record->begin())) {
    return fail(kJournalInvalid);
  }
  std::span<const std::uint8_t, crypto::kGcmNonceSize> nonce(record->data() + kMagic.size(), crypto::kGcmNonceSize);
  auto plaintext = crypto::aes256_gcm_open(key->span(), nonce, bytes_of(*document),
                                           std::span<const std::uint8_t>(record->data() + 15, record->size() - 15));
  // A wrong key, a different identity or altered bytes all fail here with the same authentication
  // code.
  if (!plaintext) return fail(kDeliveryAuthenticationFailed);
  auto value = json::read_strict(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  // The plaintext must parse strictly and must be an object.
  if (!value || !value->is_object()) return fail(kJournalInvalid);
  return std::move(*value);
}

}  // namespace norva::customer
