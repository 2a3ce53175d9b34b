/*
 * Maps connector kind text to ConnectorKind and back, by exact byte comparison.
 */
#include "connectors/connector_kind.hpp"

namespace norva::connectors {

Result<ConnectorKind> parse_connector_kind(std::string_view text) {
  if (text == "openai_api") return ConnectorKind::openai_api;
  if (text == "codex_subscription") return ConnectorKind::codex_subscription;
  return fail(kKindForbidden);
}

std::string_view connector_kind_name(ConnectorKind kind) {
  // Any value other than openai_api gives "codex_subscription".
  return kind == ConnectorKind::openai_api ? "openai_api" : "codex_subscription";
}

}  // namespace norva::connectors
