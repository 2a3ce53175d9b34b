#pragma once
// Answers every request of the web view to the app origin from the asset table: path
// normalisation, the fallback chain that ends at the page, content types, and the
// policy header of HTML pages.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/asset_table.hpp"
#include "platform/error.hpp"

namespace norva::app_context {

struct AssetResponse {
  std::string key;  // the table key that was served
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
  std::vector<std::uint8_t> body;
};

// The table key of a request path: query and fragment dropped, one trailing "/"
// removed, percent-decoded, invalid UTF-8 repaired, components joined by "/".
std::string asset_key_for_request(std::string_view request_path);

class AppAssetProtocol {
 public:
  // Receives one line per key that the fallback chain missed (debug level).
  using DebugLog = std::function<void(std::string_view line)>;

  AppAssetProtocol(const AssetTable& table, std::string policy, DebugLog debug = nullptr)
      : table_(table), policy_(std::move(policy)), debug_(std::move(debug)) {}

  // `request_path` is the path of the request's URL, possibly followed by its query
  // and fragment. Fails with "asset_unavailable" only when the page itself does not
  // decode.
  Result<AssetResponse> serve(std::string_view request_path) const;

 private:
  const AssetTable& table_;
  std::string policy_;
  DebugLog debug_;
};

// "text/html", "text/css", "text/javascript", ... by the key's extension.
std::string_view content_type_for(std::string_view key);

}  // namespace norva::app_context
