#pragma once
// Long secrets (the web UI's authentication session, up to 64 KiB) stored as up to 32
// byte entries of 2,048 bytes, the chunks, in one of two slots, plus a manifest entry
// naming the slot, the length and the digest. A new value goes into the slot the
// current manifest does not name and is read back before the manifest switches to it,
// so the previous value stays readable until then.
//
// Every operation here must be called with the credential lock held; none takes it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/error.hpp"

namespace norva::credentials {

inline constexpr std::string_view kManifestSchema = "norva-keyring-auth-v1";
inline constexpr std::size_t kChunkSize = 2048;
inline constexpr std::size_t kMaxChunks = 32;
inline constexpr std::size_t kMaxChunkedLength = kChunkSize * kMaxChunks;  // 65,536

struct KeyringAuthManifest {
  std::string schema_version;
  std::string slot;
  std::uint64_t chunk_count = 0;
  std::uint64_t byte_length = 0;
  std::string sha256;
};

// Account of chunk `index` of `slot`: "<account>:slot-<slot>:<index, two digits>".
std::string chunk_account(std::string_view account, std::string_view slot, std::size_t index);

// The strict reader and the writer of the manifest's stored form (compact JSON).
std::optional<KeyringAuthManifest> parse_chunk_manifest(std::string_view bytes);
std::string serialize_chunk_manifest(const KeyringAuthManifest& manifest);
// The field rules, in their fixed order.
bool chunk_manifest_valid(const KeyringAuthManifest& manifest);

// None when no manifest is stored. "credential_store_unavailable" / "credential_store_invalid".
Result<std::optional<KeyringAuthManifest>> read_chunk_manifest(std::string_view account);
// The value's bytes after every chunk and the digest are checked.
Result<crypto::SecretBytes> read_chunked_secret(std::string_view account, const KeyringAuthManifest& manifest);
Status write_chunked_secret(std::string_view account, std::span<const std::uint8_t> value);
// Deletes the 32 possible chunk entries of a slot; missing ones are fine.
Status delete_chunk_slot(std::string_view account, std::string_view slot);

}  // namespace norva::credentials
