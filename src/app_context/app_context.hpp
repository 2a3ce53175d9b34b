#pragma once
// The generated application context and the compiled-in asset table.
#include <string>

namespace norva::app_context {

struct AssetTable {};

struct ShellContext {
  std::string product_name = "NORVA";
  std::string version = "0.1.37";
};

ShellContext build_app_context(const AssetTable& assets);
const AssetTable& embedded_asset_table();

}  // namespace norva::app_context
