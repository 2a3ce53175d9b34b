#include "app_context/app_context.hpp"

namespace norva::app_context {

ShellContext build_app_context(const AssetTable&) { return ShellContext{}; }

const AssetTable& embedded_asset_table() {
  static const AssetTable table;
  return table;
}

}  // namespace norva::app_context
