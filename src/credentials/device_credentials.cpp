#include "credentials/device_credentials.hpp"

#include <array>
#include <limits>

#include "credentials/credential_store.hpp"
#include "platform/base64.hpp"
#include "platform/digest.hpp"

namespace norva::credentials {
namespace {

constexpr std::string_view kUnavailable = "credential_store_unavailable";
constexpr std::string_view kKeyInvalid = "stored_device_key_invalid";
constexpr std::string_view kMissing = "device_credentials_missing";

constexpr std::array<std::string_view, 3> kLegacyAccounts = {"device-ed25519", "device-x25519", "proof-counter"};

// Draws a fresh 32-byte private key; none when the random source failed.
std::optional<std::string> fresh_key_b64() {
  crypto::Key32 key;
  if (!crypto::random_bytes(key.span())) return std::nullopt;
  return base64::encode(std::span<const std::uint8_t>(key.span()));
}

// Appends `text` as a JSON string. Needs at most six bytes per input byte (\u00XX).
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Wipes every string in a JSON document, at any depth, when it goes out of scope.
struct WipeStrings {
  json::Json& doc;
  explicit WipeStrings(json::Json& d) : doc(d) {}
  WipeStrings(const WipeStrings&) = delete;
  WipeStrings& operator=(const WipeStrings&) = delete;
  ~WipeStrings() { wipe(doc); }
  static void wipe(json::Json& value) {
    if (value.is_string()) {
      crypto::wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
      for (auto& member : value) wipe(member);
    }
  }
};

}  // namespace

DeviceCredentialBundle::~DeviceCredentialBundle() {
  crypto::wipe(signing_private_key_b64);
  crypto::wipe(encryption_private_key_b64);
}

json::Json DevicePublicKeys::to_json() const {
  json::Json out = json::Json::object();
  out["encryption_public_key_b64"] = encryption_public_key_b64;
  out["signing_public_key_b64"] = signing_public_key_b64;
  return out;
}

Result<std::string> device_credential_name(std::string_view scope) {
  if (!digest::is_lower_hex(scope, 64)) return fail("device_scope_invalid");
  return std::string(kDeviceAccountPrefix) + std::string(scope);
}

Result<crypto::Key32> decode_key_b64(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) return fail(kKeyInvalid);
  if (bytes->size() != 32) {
    crypto::wipe(bytes->data(), bytes->size());
    return fail(kKeyInvalid);
  }
  crypto::Key32 key;
  std::copy(bytes->begin(), bytes->end(), key.data());
  crypto::wipe(bytes->data(), bytes->size());
  return key;
}

Status check_device_bundle(const DeviceCredentialBundle& bundle) {
  if (bundle.schema_version != kDeviceBundleSchema) return fail(kKeyInvalid);
  NORVA_TRY(decode_key_b64(bundle.signing_private_key_b64));
  NORVA_TRY(decode_key_b64(bundle.encryption_private_key_b64));
  return {};
}

std::optional<DeviceCredentialBundle> parse_device_bundle(std::string_view text) {
  auto doc = json::read_strict(text);
  if (!doc) return std::nullopt;
  // The parsed document holds key texts too; wipe them before it is freed, on every path.
  WipeStrings wipe_doc{*doc};
  if (!doc->is_object() || doc->size() != 4) return std::nullopt;
  DeviceCredentialBundle bundle;
  bool seen[4] = {};
  for (auto& [key, value] : doc->items()) {
    if (key == "schema_version" && value.is_string()) {
      bundle.schema_version = value.get<std::string>();
      seen[0] = true;
    } else if (key == "signing_private_key_b64" && value.is_string()) {
      bundle.signing_private_key_b64 = value.get<std::string>();
      seen[1] = true;
    } else if (key == "encryption_private_key_b64" && value.is_string()) {
      bundle.encryption_private_key_b64 = value.get<std::string>();
      seen[2] = true;
    } else if (key == "proof_counter" && json::as_u64(value)) {
      bundle.proof_counter = *json::as_u64(value);
      seen[3] = true;
    } else {
      break;
    }
  }
  if (!(seen[0] && seen[1] && seen[2] && seen[3])) return std::nullopt;
  return bundle;
}

std::string serialize_device_bundle(const DeviceCredentialBundle& bundle) {
  // Written by hand in the fixed member order into one buffer reserved for the worst
  // case up front: a growing buffer or a JSON value would leave copies of the keys in
  // freed memory.
  std::string out;
  out.reserve(128 + 6 * (bundle.schema_version.size() + bundle.signing_private_key_b64.size() +
                         bundle.encryption_private_key_b64.size()));
  out += "{\"schema_version\":";
  append_json_string(out, bundle.schema_version);
  out += ",\"signing_private_key_b64\":";
  append_json_string(out, bundle.signing_private_key_b64);
  out += ",\"encryption_private_key_b64\":";
  append_json_string(out, bundle.encryption_private_key_b64);
  out += ",\"proof_counter\":";
  out += std::to_string(bundle.proof_counter);
  out += '}';
  return out;
}

Result<std::optional<DeviceCredentialBundle>> load_device_bundle(std::string_view scope) {
  auto account = device_credential_name(scope);
  if (!account) return fail(account.error());
  auto entry = credential_entry(*account);
  if (!entry) return fail(entry.error());
  auto text = entry->read_text();
  if (!text) {
    if (text.error() == platform::StoreError::absent) return std::optional<DeviceCredentialBundle>{};
    return fail(kUnavailable);
  }
  std::optional<DeviceCredentialBundle> bundle;
  if (!text->empty() && text->size() <= kMaxDeviceBundleText) bundle = parse_device_bundle(*text);
  crypto::wipe(*text);
  if (!bundle || !check_device_bundle(*bundle)) return fail(kKeyInvalid);
  return bundle;
}

Status store_device_bundle(std::string_view scope, const DeviceCredentialBundle& bundle) {
  NORVA_TRY(check_device_bundle(bundle));
  std::string text = serialize_device_bundle(bundle);
  if (text.size() > kMaxDeviceBundleText) {
    crypto::wipe(text);
    return fail(kKeyInvalid);
  }
  auto account = device_credential_name(scope);
  if (!account) {
    crypto::wipe(text);
    return fail(account.error());
  }
  auto entry = credential_entry(*account);
  if (!entry) {
    crypto::wipe(text);
    return fail(entry.error());
  }
  auto written = entry->write_text(text);
  crypto::wipe(text);
  if (!written) return fail(kUnavailable);
  return {};
}

Result<DevicePublicKeys> device_public_keys(std::string_view scope, bool create_if_missing) {
  auto guard = lock_credential_store();
  if (!guard) return fail(guard.error());
  auto loaded = load_device_bundle(scope);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) {
    if (!create_if_missing) return fail(kMissing);
    // Signing key first, then the encryption key. A failed draw stores nothing.
    auto signing = fresh_key_b64();
    if (!signing) return fail(kUnavailable);
    auto encryption = fresh_key_b64();
    if (!encryption) {
      crypto::wipe(*signing);
      return fail(kUnavailable);
    }
    DeviceCredentialBundle fresh;
    fresh.schema_version = std::string(kDeviceBundleSchema);
    fresh.signing_private_key_b64 = std::move(*signing);
    fresh.encryption_private_key_b64 = std::move(*encryption);
    fresh.proof_counter = 0;
    NORVA_TRY(store_device_bundle(scope, fresh));
    *loaded = std::move(fresh);
  }

  // Entries of the earlier layout go on every successful load, not just the first, in one
  // access to the store. Only a deletion that failed is the clean-up's failure: when the
  // store cannot tell whether an entry is gone (a locked default collection), the store is
  // unavailable, as for every other entry.
  bool cleanup_failed = false;
  bool cannot_tell = false;
  const std::vector<std::string> legacy_accounts(kLegacyAccounts.begin(), kLegacyAccounts.end());
  for (const auto& removed : remove_entries(legacy_accounts)) {
    if (removed || removed.error() == platform::StoreError::absent) continue;
    if (removed.error() == platform::StoreError::unknown) {
      cannot_tell = true;
    } else {
      cleanup_failed = true;
    }
  }
  if (cannot_tell) return fail(kUnavailable);
  if (cleanup_failed) return fail("legacy_device_credential_cleanup_failed");

  auto signing = decode_key_b64((*loaded)->signing_private_key_b64);
  if (!signing) return fail(signing.error());
  auto encryption = decode_key_b64((*loaded)->encryption_private_key_b64);
  if (!encryption) return fail(encryption.error());
  auto signing_public = crypto::ed25519_public_key(signing->span());
  auto encryption_public = crypto::x25519_public_key(encryption->span());
  if (!signing_public || !encryption_public) return fail(kKeyInvalid);
  DevicePublicKeys keys;
  keys.encryption_public_key_b64 = base64::encode(*encryption_public);
  keys.signing_public_key_b64 = base64::encode(*signing_public);
  return keys;
}

Result<std::uint64_t> next_proof_counter(std::string_view scope) {
  auto guard = lock_credential_store();
  if (!guard) return fail(guard.error());
  auto loaded = load_device_bundle(scope);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return fail(kMissing);
  DeviceCredentialBundle& bundle = **loaded;
  if (bundle.proof_counter == std::numeric_limits<std::uint64_t>::max()) return fail("proof_counter_exhausted");
  bundle.proof_counter += 1;
  // A value is handed out only once it is stored, so it can never be handed out twice.
  NORVA_TRY(store_device_bundle(scope, bundle));
  return bundle.proof_counter;
}

Status delete_device_credentials(std::string_view scope) {
  auto guard = lock_credential_store();
  if (!guard) return fail(guard.error());
  auto account = device_credential_name(scope);
  if (!account) return fail(account.error());
  return delete_credential_entry(*account);
}

}  // namespace norva::credentials
