#pragma once
// Security-alarm receipts: a small JSON file left under the local application data
// folder ("NORVA/security-alarms") when a provider turn was stopped because the model
// attempted a tool action. Callers discard the result and fail with their own code.
#include <string_view>

#include "connector_records/connector_records.hpp"
#include "platform/error.hpp"

namespace norva::shell {

inline constexpr std::string_view kToolActionRejected = "connector_tool_action_rejected";
inline constexpr std::string_view kUnknownActionEvent = "unknown_action_event";

// Writes one alarm file. Errors: "security_alarm_receipt_invalid" (model outside the
// catalogue, protocol version not "v2"/"v3", event type breaking the token rule),
// "capability_receipt_time_invalid", "security_alarm_receipt_path_unavailable",
// "security_alarm_receipt_write_failed".
Status write_security_alarm_receipt(std::string_view requested_model_identifier, std::string_view protocol_version,
                                    std::string_view event_type, bool filesystem_cleanup_failed);

// When the failure is "connector_tool_action_rejected" with a tool_action_count of
// exactly 1, writes an alarm for the invocation's requiredModelRevision and
// protocolVersion; otherwise writes nothing and succeeds. An event type outside the
// token rule is recorded as "unknown_action_event".
Status record_tool_action_alarm(const connectors::ConnectorInvocation& invocation,
                                const connectors::SidecarFailure& failure);
// The same for a capability check: the given model, protocol version "v3".
Status record_capability_tool_action_alarm(std::string_view requested_model_identifier,
                                           const connectors::SidecarFailure& failure);

// Token rule of event types and journey failure codes: 1 to 120 bytes of ASCII
// letters, digits, ".", "_", ":" and "-".
bool is_event_token(std::string_view text);

}  // namespace norva::shell
