#pragma once
// The compiled-in web UI: Brotli streams by path key, the policy hashes that every
// HTML page gets, and the per-page hashes. Entries point at read-only data of the
// program; nothing is copied or unpacked until a request asks for it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace norva::app_context {

enum class CspSourceKind { script, style };

struct CspHashSource {
  CspSourceKind kind;
  std::string_view source;  // e.g. "'sha256-<base64>'"
};

struct AssetEntry {
  std::string_view key;  // begins with "/"
  std::span<const std::uint8_t> compressed;
};

struct PageHashes {
  std::string_view key;
  std::vector<CspHashSource> sources;
};

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<AssetEntry> entries, std::vector<CspHashSource> global_hashes, std::vector<PageHashes> pages)
      : entries_(std::move(entries)), global_(std::move(global_hashes)), pages_(std::move(pages)) {}

  // The decoded bytes of the entry; none when the key is unknown or its stream does
  // not decode. Decodes on every call and keeps nothing.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  // The global hashes followed by the page's own.
  std::vector<CspHashSource> policy_sources(std::string_view key) const;
  std::span<const CspHashSource> global_hashes() const { return global_; }

 private:
  std::vector<AssetEntry> entries_;
  std::vector<CspHashSource> global_;
  std::vector<PageHashes> pages_;
};

// One complete Brotli stream, decoded through 4,096-byte input and output windows.
// None on any decoding error, on a truncated stream and on bytes after its end.
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream);

}  // namespace norva::app_context
