/*
 * Decides whether a connector kind can serve a model. The model must first be in the shell
 * catalogue. The kind is then parsed, and either the stored OpenAI key is checked for presence or
 * the Codex runtime's session-and-status entry point is called. One overload runs under the
 * caller's permit; the other acquires a permit first.
 */
#include "connectors/preflight.hpp"

#include "connectors/connector_kind.hpp"
#include "connectors/connector_permit.hpp"
#include "connectors/provider_key.hpp"
#include "shell/contract_manifest.hpp"

namespace norva::connectors {

Status check_connector_kind_and_model(std::string_view kind, std::string_view model, const CodexRuntimeCalls& codex) {
  // The catalogue comes first, so an unknown kind with an unreviewed model is unreviewed.
  if (!shell::is_catalogue_model(model)) return fail(kModelNotReviewed);
  auto connector = parse_connector_kind(kind);
  if (!connector) return fail(connector.error());
  if (*connector == ConnectorKind::openai_api) return require_provider_key();
  if (!codex.check_session_and_status) return fail(kCodexRuntimeMissing);
  return codex.check_session_and_status(model);
}

Status connector_preflight(const ConnectorPermit&, std::string_view kind, std::string_view model,
                           const CodexRuntimeCalls& codex) {
  return check_connector_kind_and_model(kind, model, codex);
}

Status connector_preflight(std::string_view kind, std::string_view model, const CodexRuntimeCalls& codex) {
  // The permit is a temporary, so it stays held until this full expression ends, which covers the
  // whole check.
  return connector_preflight(acquire_connector_permit(), kind, model, codex);
}

}  // namespace norva::connectors
