/*
 * Stores a value too long for one entry as fixed-size chunks in slot a or b. A manifest entry
 * under the base account records the slot, chunk count, length and SHA-256. Reading follows the
 * manifest, rebuilds the value and checks every chunk's size and the digest. Writing clears the
 * unused slot, writes the chunks there and reads them back, and only then replaces the manifest
 * and empties the old slot.
 */
#include "credentials/chunked_secret.hpp"

#include <algorithm>
#include <cstdio>

#include "credentials/credential_store.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"

namespace norva::credentials {
namespace {

constexpr std::string_view kUnavailable = "credential_store_unavailable";
constexpr std::string_view kInvalid = "credential_store_invalid";

// Ceiling division: 2048 gives 1 chunk, 2049 gives 2, and 65,536 gives 32.
std::uint64_t chunks_for(std::uint64_t length) { return (length + kChunkSize - 1) / kChunkSize; }

// Deletion whose outcome does not matter: clean-up after a failed write.
void discard_slot(std::string_view account, std::string_view slot) { (void)delete_chunk_slot(account, slot); }

}  // namespace

std::string chunk_account(std::string_view account, std::string_view slot, std::size_t index) {
  char digits[24];
  // %02zu pads the index to two digits, so chunk 3 of slot a under account acct is acct:slot-a:03.
  std::snprintf(digits, sizeof digits, "%02zu", index);
  std::string out(account);
  out += ":slot-";
  out += slot;
  out += ':';
  out += digits;
  return out;
}

bool chunk_manifest_valid(const KeyringAuthManifest& m) {
  if (m.schema_version != kManifestSchema) return false;
  if (m.slot != "a" && m.slot != "b") return false;
  if (m.chunk_count < 1 || m.chunk_count > kMaxChunks) return false;
  if (m.byte_length < 1 || m.byte_length > kMaxChunkedLength) return false;
  // The count must match the length exactly. For example, 5,000 bytes need 3 chunks, so a manifest
  // saying 2 or 4 is rejected.
  if (m.chunk_count != chunks_for(m.byte_length)) return false;
  return digest::is_lower_hex(m.sha256, 64);
}

std::optional<KeyringAuthManifest> parse_chunk_manifest(std::string_view bytes) {
  auto doc = json::read_strict(bytes);
  // The manifest must have exactly five members. Any other key, or a known key with the wrong
  // type, rejects the whole manifest, and seen makes each of the five required.
  if (!doc || !doc->is_object() || doc->size() != 5) return std::nullopt;
  KeyringAuthManifest m;
  bool seen[5] = {};
  for (const auto& [key, value] : doc->items()) {
    if (key == "schema_version" && value.is_string()) {
      m.schema_version = value.get<std::string>();
      seen[0] = true;
    } else if (key == "slot" && value.is_string()) {
      m.slot = value.get<std::string>();
      seen[1] = true;
    } else if (key == "chunk_count" && json::as_u64(value)) {
      m.chunk_count = *json::as_u64(value);
      seen[2] = true;
    } else if (key == "byte_length" && json::as_u64(value)) {
      m.byte_length = *json::as_u64(value);
      seen[3] = true;
    } else if (key == "sha256" && value.is_string()) {
      m.sha256 = value.get<std::string>();
      seen[4] = true;
    } else {
      return std::nullopt;
    }
  }
  if (!std::all_of(std::begin(seen), std::end(seen), [](bool b) { return b; })) return std::nullopt;
  return m;
}

// No field rule is applied here. parse_chunk_manifest and chunk_manifest_valid check the fields
// when the manifest is read back.
std::string serialize_chunk_manifest(const KeyringAuthManifest& m) {
  json::Json doc = json::Json::object();
  doc["schema_version"] = m.schema_version;
  doc["slot"] = m.slot;
  doc["chunk_count"] = m.chunk_count;
  doc["byte_length"] = m.byte_length;
  doc["sha256"] = m.sha256;
  return json::write_compact(doc);
}

Result<std::optional<KeyringAuthManifest>> read_chunk_manifest(std::string_view account) {
  auto entry = credential_entry(account);
  if (!entry) return fail(entry.error());
  auto bytes = entry->read_bytes();
  if (!bytes) {
    // A missing manifest entry means no value is stored, which returns an empty optional rather
    // than an error. Any other read failure is unavailable, and unparsable or rule-breaking
    // content is invalid.
    if (bytes.error() == platform::StoreError::absent) return std::optional<KeyringAuthManifest>{};
    return fail(kUnavailable);
  }
  auto manifest = parse_chunk_manifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!manifest || !chunk_manifest_valid(*manifest)) return fail(kInvalid);
  return manifest;
}

Result<crypto::SecretBytes> read_chunked_secret(std::string_view account, const KeyringAuthManifest& manifest) {
  if (!chunk_manifest_valid(manifest)) return fail(kInvalid);
  // Every chunk entry is formed first and the formed ones are read together, which
  // answers exactly as reading them one by one in index order would.
  std::vector<CredentialEntry> entries;
  entries.reserve(manifest.chunk_count);
  // Formation stops at the first account the backend refuses. The chunks before it are still read
  // and checked.
  bool formed_all = true;
  for (std::size_t i = 0; i < manifest.chunk_count; ++i) {
    auto entry = credential_entry(chunk_account(account, manifest.slot, i));
    if (!entry) {
      formed_all = false;
      break;
    }
    entries.push_back(std::move(*entry));
  }
  auto chunks = read_bytes_of(entries);

  crypto::SecretBytes value;
  value.reserve(manifest.byte_length);
  for (std::size_t i = 0; i < manifest.chunk_count; ++i) {
    // Reaching the end of the formed entries means formation stopped at this index. The earlier
    // chunks have already passed, so the store's refusal is reported as unavailable.
    if (i == entries.size()) {
      if (!formed_all) return fail(kUnavailable);
      return fail(kInvalid);
    }
    auto& chunk = chunks[i];
    // A chunk named by a manifest must be there: its absence is damage, not "no value".
    // A chunk the store cannot answer for (a locked collection, a daemon gone) is no
    // sign of damage.
    if (!chunk) return fail(chunk.error() == platform::StoreError::absent ? kInvalid : kUnavailable);
    const bool last = i + 1 == manifest.chunk_count;
    // Every chunk except the last is exactly 2,048 bytes. With 5,000 bytes in 3 chunks, the last
    // must be 5,000 − 4,096 = 904.
    const std::size_t expected = last ? manifest.byte_length - kChunkSize * (manifest.chunk_count - 1) : kChunkSize;
    if (chunk->size() != expected) return fail(kInvalid);
    value.insert(value.end(), chunk->begin(), chunk->end());
  }
  // The digest over the joined bytes catches chunks that have the right sizes but the wrong
  // content.
  if (digest::sha256_hex(value) != manifest.sha256) return fail(kInvalid);
  return value;
}

Status write_chunked_secret(std::string_view account, std::span<const std::uint8_t> value) {
  auto current = read_chunk_manifest(account);
  if (!current) return fail(current.error());
  // The slot is b when the current manifest names a, and a otherwise, including when no manifest
  // exists. Repeated writes therefore alternate a, b, a.
  const std::string slot = (*current && (*current)->slot == "a") ? "b" : "a";
  // Emptying the target slot first removes chunks left by an earlier attempt, including indexes
  // beyond the new chunk count.
  if (auto cleared = delete_chunk_slot(account, slot); !cleared) return fail(cleared.error());
  if (value.empty() || value.size() > kMaxChunkedLength) return fail("credential_value_invalid");

  KeyringAuthManifest next;
  next.schema_version = std::string(kManifestSchema);
  next.slot = slot;
  next.chunk_count = chunks_for(value.size());
  next.byte_length = value.size();
  next.sha256 = digest::sha256_hex(value);

  for (std::size_t i = 0; i < next.chunk_count; ++i) {
    auto entry = credential_entry(chunk_account(account, slot, i));
    if (!entry) return fail(entry.error());
    const std::size_t begin = i * kChunkSize;
    const std::size_t size = std::min(kChunkSize, value.size() - begin);
    // A failed chunk write removes the chunks this attempt has written so far. The manifest and
    // the current slot are left as they were.
    if (!entry->write_bytes(value.subspan(begin, size))) {
      for (std::size_t k = 0; k < i; ++k) (void)delete_credential_entry(chunk_account(account, slot, k));
      return fail(kUnavailable);
    }
  }

  // The new slot is read back through the full checked path before the manifest changes. If the
  // store holds anything else, the slot is dropped and the old value stays current.
  auto back = read_chunked_secret(account, next);
  if (!back || back->size() != value.size() || !std::equal(back->begin(), back->end(), value.begin())) {
    discard_slot(account, slot);
    return fail(kInvalid);
  }

  std::string text = serialize_chunk_manifest(next);
  // Writing the manifest is the switch to the new value. Until it succeeds, readers still follow
  // the old slot.
  auto manifest_entry = credential_entry(account);
  if (!manifest_entry) return fail(manifest_entry.error());
  if (!manifest_entry->write_bytes(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    discard_slot(account, slot);
    return fail(kUnavailable);
  }

  // The new value is in place; a failure to empty the old slot is still reported.
  if (*current) {
    if (auto old = delete_chunk_slot(account, (*current)->slot); !old) return fail(old.error());
  }
  return {};
}

Status delete_chunk_slot(std::string_view account, std::string_view slot) {
  // Deleted together (one access to the store), which answers exactly as deleting them
  // one by one in index order would.
  std::vector<std::string> accounts;
  accounts.reserve(kMaxChunks);
  // All 32 indexes are removed, because the slot's own chunk count may be unknown or damaged. An
  // absent entry is not an error.
  for (std::size_t i = 0; i < kMaxChunks; ++i) accounts.push_back(chunk_account(account, slot, i));
  bool failed = false;
  for (const auto& removed : remove_entries(accounts)) {
    if (!removed && removed.error() != platform::StoreError::absent) failed = true;
  }
  if (failed) return fail(kUnavailable);
  return {};
}

}  // namespace norva::credentials
