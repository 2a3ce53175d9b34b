#include "app_context/embedded_assets.hpp"

#include "app_context/app_context.hpp"

namespace norva::app_context {

const AssetTable& embedded_asset_table() {
  static const AssetTable table = [] {
    std::vector<AssetEntry> entries;
    for (std::size_t i = 0; i < generated::kEmbeddedFileCount; ++i) {
      const auto& f = generated::kEmbeddedFiles[i];
      entries.push_back({f.key, {f.data, f.size}});
    }
    // The page has no inline script or style, so its own list is empty.
    return AssetTable(std::move(entries), {{CspSourceKind::script, generated::kScriptHash}}, {{"/index.html", {}}});
  }();
  return table;
}

}  // namespace norva::app_context
