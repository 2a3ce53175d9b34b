#pragma once
// The "openai_api" connector: one HTTPS chat-completions request with the user's own
// key, asking for a reply that follows the task's JSON schema strictly, and a strict
// check of that reply before it becomes a ProviderReply.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "connector_records/connector_records.hpp"
#include "connectors/preflight.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace norva::connectors {

inline constexpr std::size_t kMaxResponseBodyBytes = 2'097'152;
inline constexpr std::uint64_t kMaxReportedInputTokens = 1'000'000;
inline constexpr std::uint64_t kMaxReportedOutputTokens = 100'000;
inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kToolActionRejectedCode = "connector_tool_action_rejected";
inline constexpr std::string_view kProviderToolActionEvent = "provider_tool_action";

// Where provider requests go: the OpenAI API origin unless a test pointed it elsewhere.
struct ProviderEndpoint {
  std::string origin;        // scheme and host (and port), no trailing solidus
  std::string extra_ca_pem;  // tests only: one more trusted CA; empty in the program
};
inline constexpr std::string_view kOpenaiOrigin = "https://api.openai.com";
ProviderEndpoint provider_endpoint();
// Tests and the command host's test flags only. An origin that is not https:// is
// refused (false) and nothing changes.
bool set_provider_endpoint_for_testing(std::string origin, std::string extra_ca_pem);
void reset_provider_endpoint_for_testing();

// The reported model names the required revision: equal byte for byte, or the
// revision followed by "-YYYY-MM-DD" naming a real Gregorian date (year 1..9999).
bool matches_model_revision(std::string_view required_revision, std::string_view reported_model);

// The request body object (members in key byte order when written), or
// "connector_reasoning_effort_unsupported".
Result<json::Json> build_chat_completions_body(const ConnectorInvocation& invocation, json::Json messages,
                                               json::Json response_schema);
// The two or three message objects of a task; "connector_task_contract_invalid" when
// the payload or the repair object cannot be written as JSON text.
Result<json::Json> build_chat_messages(const AdapterRequest& task);

// Bounded read of an accepted response, mapped to the connector's codes: the body, or
// "connector_response_too_large" / "connector_transport_failed". Also maps the client's
// other failures ("connector_transport_unavailable").
Result<std::string> map_body_read_failure(const std::expected<http::Response, http::Failure>& response);

// The reply checks: the parsed reply's choice and message. Each gives the reply or a code.
Result<json::Json> check_single_choice(const json::Json& reply);
Result<json::Json> read_choice_message(const json::Json& choice);
bool has_tool_call_fields(const json::Json& message);
// Steps from parsing the body to the ProviderReply.
Result<ProviderReply> check_chat_completions_reply(const ConnectorInvocation& invocation, std::string_view body);

// The HTTPS branch of invoke_connector, without the permit and the alarm.
Result<ProviderReply> invoke_openai_connector(const ConnectorInvocation& invocation);

// invoke_connector's common head: permit, kind, branch, security alarm. `invocation` is
// the command argument (already accepted by read_connector_invocation). The reply is
// the ProviderReply object in declaration order. The "codex_subscription" branch is
// `codex.run_invocation` ("command_not_implemented" when empty). The form with a permit
// runs under the caller's; the other waits for it on this thread.
Result<json::Json> invoke_connector(const ConnectorPermit& held, std::string_view kind, const json::Json& invocation,
                                    const CodexRuntimeCalls& codex = {});
Result<json::Json> invoke_connector(std::string_view kind, const json::Json& invocation,
                                    const CodexRuntimeCalls& codex = {});

// Tests only: observe (or replace) the security-alarm writer of a rejected tool action.
using SecurityAlarmWriter = std::function<Status(std::string_view model, std::string_view protocol_version,
                                                 std::string_view event_type, bool filesystem_cleanup_failed)>;
void set_security_alarm_writer_for_testing(SecurityAlarmWriter writer);  // empty: the real writer

}  // namespace norva::connectors
