#pragma once
// The capability check: proves that a connector serves a catalogue model and leaves a
// capability receipt. For "openai_api" one GET of the model's entry under the models
// endpoint with the user's key; for "codex_subscription" the sidecar's "capability" run,
// whose report is checked field by field here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/preflight.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::connectors {

inline constexpr std::string_view kModelsPath = "/v1/models/";
inline constexpr std::string_view kCodexCapabilityReportSchema = "norva-codex-capability-receipt-v1";
inline constexpr std::int64_t kCapabilityRequestTimeoutSeconds = 15;

// The model identifier as one path segment: control bytes, DEL, blank, '"', '#', '%',
// '/', '<', '>', '?', '`', '{', '}', '\' and every byte of a non-ASCII character become
// "%" and two upper-case hex digits; nothing else changes. Done by hand, so no URL
// parser normalises the identifier on the way.
std::string encode_model_path_segment(std::string_view model);

// The provider origin + "/v1/models/" + the encoded model; "connector_model_not_reviewed"
// for a model outside the catalogue.
Result<std::string> models_endpoint_url(std::string_view model);

// The member as a report string: 1..limit bytes of ASCII letters, digits and " ._:+-".
std::optional<std::string> capability_report_string(const json::Json& report, std::string_view member,
                                                    std::size_t limit);

// The receipt content of a Codex report (without receipt_id and receipt_payload_sha256),
// or "connector_sidecar_response_invalid" (not an object) /
// "connector_capability_post_validation_failed" (any report rule broken).
Result<json::Json> build_codex_capability_receipt(const json::Json& report, std::string_view model,
                                                  std::string_view assurance);

// The command body: assurance, permit, kind, then the connector's proof and the receipt.
// Replies the completed receipt (members in key byte order) or one error code. The form
// with a permit is the part after the permit, under the caller's; the caller has judged
// the assurance (check_capability_assurance) before it waited.
Status check_capability_assurance(std::string_view model, std::string_view assurance);
Result<json::Json> run_capability_check(const ConnectorPermit& held, std::string_view kind, std::string_view model,
                                        std::string_view assurance, const CodexRuntimeCalls& codex);
Result<json::Json> run_capability_check(std::string_view kind, std::string_view model, std::string_view assurance,
                                        const CodexRuntimeCalls& codex);

}  // namespace norva::connectors
