#pragma once
// The two connectors a command can name. Kinds are compared byte for byte: letter case
// and surrounding white space count, and the manifest's "fake_local" is no kind here.
#include <string_view>

#include "platform/error.hpp"

namespace norva::connectors {

enum class ConnectorKind { openai_api, codex_subscription };

inline constexpr std::string_view kKindForbidden = "connector_kind_forbidden";

// "openai_api" or "codex_subscription"; anything else is "connector_kind_forbidden".
Result<ConnectorKind> parse_connector_kind(std::string_view text);
std::string_view connector_kind_name(ConnectorKind kind);

}  // namespace norva::connectors
