/*
 * Builds, sends and checks the chat-completions request of the "openai_api" connector.
 * invoke_connector parses the kind and the invocation under the connector permit, then branches:
 * "codex_subscription" goes to the injected sidecar call, and "openai_api" goes to
 * invoke_openai_connector. That function reads the key, builds the messages and a key-sorted body,
 * posts them to the current endpoint and wipes the key. check_chat_completions_reply then checks
 * the model revision, the single choice, the finish reason, the structured content and the token
 * counts. The endpoint and the alarm writer are process-wide cells behind their own mutexes, which
 * tests can replace.
 */
#include "connectors/chat_completions.hpp"

#include <openssl/crypto.h>

#include <cmath>
#include <exception>
#include <mutex>

#include "connectors/connector_kind.hpp"
#include "connectors/connector_permit.hpp"
#include "connectors/provider_key.hpp"
#include "connectors/task_validation.hpp"
#include "shell/security_alarm.hpp"

namespace norva::connectors {
namespace {

using json::Json;

constexpr std::string_view kResponseInvalid = "connector_provider_response_invalid";
constexpr std::string_view kStructuredInvalid = "connector_structured_response_invalid";
constexpr std::string_view kTransportFailed = "connector_transport_failed";

// Function-local statics are built on first use; endpoint_cell is read and written only while this
// mutex is held.
std::mutex& endpoint_mutex() {
  static std::mutex m;
  return m;
}
ProviderEndpoint& endpoint_cell() {
  static ProviderEndpoint e{std::string(kOpenaiOrigin), {}};
  return e;
}

std::mutex& alarm_mutex() {
  static std::mutex m;
  return m;
}
SecurityAlarmWriter& alarm_writer_cell() {
  static SecurityAlarmWriter w;
  return w;
}

// The writer is copied under the lock and called outside it, so a test writer never runs with the
// mutex held; an empty one falls back to the shell's alarm receipt. The last argument is always
// false here.
Status write_alarm(const ConnectorInvocation& invocation) {
  SecurityAlarmWriter writer;
  {
    std::lock_guard lock(alarm_mutex());
    writer = alarm_writer_cell();
  }
  if (writer)
    return writer(invocation.required_model_revision, invocation.protocol_version, kProviderToolActionEvent, false);
  return shell::write_security_alarm_receipt(invocation.required_model_revision, invocation.protocol_version,
                                             kProviderToolActionEvent, false);
}

// Writing throws on values it cannot encode (such as non-UTF-8 strings); callers turn the empty
// result into "connector_task_contract_invalid".
std::optional<std::string> dump_sorted(const Json& value) {
  try {
    return json::write_compact_sorted(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An empty string passes; is_date_suffix only calls this on fixed-width slices, so that never
// matters there.
bool is_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits only; with at most four digits the value stays well inside int.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Gregorian rule: year 100 is not a leap year, year 400 is.
bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "-YYYY-MM-DD" naming a real date.
bool is_date_suffix(std::string_view s) {
  // The suffix is exactly 11 bytes with dashes at 0, 5 and 8. Any other length or separator fails
  // before any digit is read.
  if (s.size() != 11 || s[0] != '-' || s[5] != '-' || s[8] != '-') return false;
  auto year = s.substr(1, 4), month = s.substr(6, 2), day = s.substr(9, 2);
  if (!is_digits(year) || !is_digits(month) || !is_digits(day)) return false;
  const int y = to_int(year), m = to_int(month), d = to_int(day);
  // Four digits bound the year to 9999, so rejecting zero gives the 1..9999 range; the day is
  // checked against the month below.
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets 29 days only in a leap year, so day 29 of month 02 passes for year 0004 and
  // fails for year 0100.
  const int days = (m == 2 && is_leap_year(y)) ? 29 : kDays[m - 1];
  return d <= days;
}

Json message(std::string_view role, std::string content) {
  Json m = Json::object();
  m["content"] = std::move(content);
  m["role"] = std::string(role);
  return m;
}

// The total time-out as a duration with nanosecond resolution (rounded up).
std::chrono::nanoseconds total_timeout(double seconds) {
  // Rounding up means a fraction of a nanosecond never shortens the limit; for example, 1.5 ns
  // becomes 2 ns.
  return std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

ProviderEndpoint provider_endpoint() {
  std::lock_guard lock(endpoint_mutex());
  return endpoint_cell();
}

bool set_provider_endpoint_for_testing(std::string origin, std::string extra_ca_pem) {
  if (!origin.starts_with("https://")) return false;
  while (origin.ends_with('/')) origin.pop_back();
  std::lock_guard lock(endpoint_mutex());
  endpoint_cell() = ProviderEndpoint{std::move(origin), std::move(extra_ca_pem)};
  return true;
}

void reset_provider_endpoint_for_testing() {
  std::lock_guard lock(endpoint_mutex());
  endpoint_cell() = ProviderEndpoint{std::string(kOpenaiOrigin), {}};
}

void set_security_alarm_writer_for_testing(SecurityAlarmWriter writer) {
  std::lock_guard lock(alarm_mutex());
  alarm_writer_cell() = std::move(writer);
}

// For example, required "m" matches "m" and "m-0001-01-31". It rejects "m-mini" (the suffix is not
// in date form) and "m-0001-02-30" (no such day).
bool matches_model_revision(std::string_view required_revision, std::string_view reported_model) {
  if (reported_model == required_revision) return true;
  if (!reported_model.starts_with(required_revision)) return false;
  return is_date_suffix(reported_model.substr(required_revision.size()));
}

// Messages go in a fixed order: the system contract, the payload as compact key-sorted JSON, then
// a third message only when repair feedback is present. The feedback list is copied in order under
// "schema_validation_errors".
Result<Json> build_chat_messages(const AdapterRequest& task) {
  Json messages = Json::array();
  messages.push_back(message("system", task.system_contract));
  auto payload = dump_sorted(task.payload);
  if (!payload) return fail("connector_task_contract_invalid");
  messages.push_back(message("user", std::move(*payload)));
  if (task.repair_feedback) {
    Json repair = Json::object();
    Json list = Json::array();
    for (const auto& item : *task.repair_feedback) list.push_back(item);
    repair["schema_validation_errors"] = std::move(list);
    auto text = dump_sorted(repair);
    if (!text) return fail("connector_task_contract_invalid");
    messages.push_back(message("user", std::move(*text)));
  }
  return messages;
}

// The schema is sent in strict json_schema form and "store" is always false. The safety identifier
// and the model revision come straight from the invocation.
Result<Json> build_chat_completions_body(const ConnectorInvocation& invocation, Json messages, Json response_schema) {
  const AdapterRequest& task = invocation.task;
  Json body = Json::object();
  body["model"] = invocation.required_model_revision;
  body["store"] = false;
  body["safety_identifier"] = invocation.safety_identifier;
  body["messages"] = std::move(messages);

  Json schema = Json::object();
  schema["name"] = task.response_schema_name;
  schema["schema"] = std::move(response_schema);
  schema["strict"] = true;
  Json format = Json::object();
  format["json_schema"] = std::move(schema);
  format["type"] = "json_schema";
  body["response_format"] = std::move(format);

  const DecodingParameters& params = task.decoding_parameters;
  bool effort_put = false;
  // A reasoning_effort that is absent or not a string is ignored, and the temperature is used
  // instead. A string other than low, medium or high fails before any request is built.
  if (auto it = params.find("reasoning_effort"); it != params.end() && it->second.is_string()) {
    const auto& effort = it->second.get_ref<const std::string&>();
    if (effort != "low" && effort != "medium" && effort != "high")
      return fail("connector_reasoning_effort_unsupported");
    body["reasoning_effort"] = effort;
    effort_put = true;
  }
  // Temperature 0.0 is sent only when no reasoning effort was set, so the two never appear
  // together.
  if (!effort_put) body["temperature"] = 0.0;
  // Only the exact string "disabled" adds the cache options; any other value or type adds nothing.
  if (auto it = params.find("prompt_cache_mode");
      it != params.end() && it->second.is_string() && it->second.get_ref<const std::string&>() == "disabled") {
    Json options = Json::object();
    options["mode"] = "explicit";
    body["prompt_cache_options"] = std::move(options);
  }
  // The returned object is sorted so that dump_sorted in the caller writes the body in key byte
  // order.
  return json::sorted_keys(body);
}

Result<std::string> map_body_read_failure(const std::expected<http::Response, http::Failure>& response) {
  // Client failures come first. Oversize and an unavailable client get their own codes; every
  // other failure, including an unlisted enum value at the fall-through, becomes
  // "connector_transport_failed".
  if (!response) {
    switch (response.error()) {
      case http::Failure::body_too_large:
        return fail("connector_response_too_large");
      case http::Failure::client_unavailable:
        return fail("connector_transport_unavailable");
      case http::Failure::invalid_header:
      case http::Failure::transport_failed:
        return fail(kTransportFailed);
    }
    return fail(kTransportFailed);
  }
  // A response whose body was not read completely is also a transport failure, even with a 2xx
  // status.
  if (!response->body_read) return fail(kTransportFailed);
  return response->body;
}

Result<Json> check_single_choice(const Json& reply) {
  if (!reply.is_object()) return fail(kResponseInvalid);
  auto it = reply.find("choices");
  // Exactly one choice is required: an empty array or two choices are both
  // "connector_provider_response_invalid", as is a non-object choice.
  if (it == reply.end() || !it->is_array() || it->size() != 1 || !(*it)[0].is_object()) return fail(kResponseInvalid);
  return (*it)[0];
}

bool has_tool_call_fields(const Json& message) {
  if (!message.is_object()) return false;
  // A null member counts as absent; any other value, even an empty array, counts as a tool call.
  for (const char* key : {"tool_calls", "function_call"}) {
    auto it = message.find(key);
    if (it != message.end() && !it->is_null()) return true;
  }
  return false;
}

Result<Json> read_choice_message(const Json& choice) {
  auto reason_it = choice.find("finish_reason");
  if (reason_it == choice.end() || !reason_it->is_string()) return fail(kResponseInvalid);
  const auto& reason = reason_it->get_ref<const std::string&>();
  // Only "stop" yields a message, and even then a non-null refusal or any tool-call field rejects
  // it. "length", tool reasons and "content_filter" have their own codes; any other reason is
  // invalid.
  if (reason == "stop") {
    auto msg = choice.find("message");
    if (msg == choice.end() || !msg->is_object()) return fail(kResponseInvalid);
    if (auto refusal = msg->find("refusal"); refusal != msg->end() && !refusal->is_null()) {
      return fail("connector_response_refused");
    }
    if (has_tool_call_fields(*msg)) return fail(kToolActionRejectedCode);
    return *msg;
  }
  if (reason == "length") return fail("connector_output_incomplete");
  if (reason == "tool_calls" || reason == "function_call") return fail(kToolActionRejectedCode);
  if (reason == "content_filter") return fail("connector_response_refused");
  return fail(kResponseInvalid);
}

Result<ProviderReply> check_chat_completions_reply(const ConnectorInvocation& invocation, std::string_view body) {
  // Read as any JSON reader of the provider's replies would: a repeated key keeps its
  // last value; a byte-order mark, trailing text or over-deep nesting is not JSON.
  const json::ReadOptions as_json{json::kMaxDepth, json::DuplicateKeys::keep_last};
  // The reply is parsed under the options above; a parse failure, like a non-object reply, is
  // "connector_provider_response_invalid".
  auto parsed = json::read_strict_detailed(body, as_json);
  if (!parsed) return fail(kResponseInvalid);
  const Json& reply = *parsed;

  if (!reply.is_object()) return fail(kResponseInvalid);
  auto model_it = reply.find("model");
  if (model_it == reply.end() || !model_it->is_string()) return fail(kResponseInvalid);
  const std::string model = model_it->get<std::string>();
  // The model is checked before the choices, so a wrong revision is reported even when the rest of
  // the reply is also broken.
  if (!matches_model_revision(invocation.required_model_revision, model)) return fail("connector_wrong_model_revision");

  auto choice = check_single_choice(reply);
  if (!choice) return fail(choice.error());
  auto msg = read_choice_message(*choice);
  if (!msg) return fail(msg.error());

  auto content_it = msg->find("content");
  if (content_it == msg->end() || !content_it->is_string()) return fail(kResponseInvalid);
  // The message content is itself JSON text, read with the same options. Failing to parse it, or
  // getting a non-object, gives the separate structured-response code rather than the envelope
  // code.
  auto content = json::read_strict_detailed(content_it->get_ref<const std::string&>(), as_json);
  if (!content || !content->is_object()) return fail(kStructuredInvalid);

  auto usage = reply.find("usage");
  if (usage == reply.end() || !usage->is_object()) return fail(kResponseInvalid);
  // A missing key gives no value, so the reply fails as invalid. Otherwise the value is whatever
  // json::as_u64 gives.
  auto token = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = usage->find(key);
    if (it == usage->end()) return std::nullopt;
    return json::as_u64(*it);
  };
  auto prompt_tokens = token("prompt_tokens");
  if (!prompt_tokens) return fail(kResponseInvalid);
  auto completion_tokens = token("completion_tokens");
  if (!completion_tokens) return fail(kResponseInvalid);
  // The limits are inclusive: 1,000,000 input tokens pass, and 1,000,001 fail.
  if (*prompt_tokens > kMaxReportedInputTokens) return fail("connector_invalid_input_tokens");
  if (*completion_tokens > kMaxReportedOutputTokens) return fail("connector_output_token_limit_exceeded");

  ProviderReply out;
  out.content = json::sorted_keys(*content);
  out.input_tokens = *prompt_tokens;
  out.output_tokens = *completion_tokens;
  // Protocol "v2" records the model as the served revision; every other version records it as the
  // reported identifier. Cost is never known here.
  if (invocation.protocol_version == "v2") {
    out.served_provider_model_revision = model;
  } else {
    out.provider_reported_model_identifier = model;
  }
  out.cost_known = false;
  return out;
}

Result<ProviderReply> invoke_openai_connector(const ConnectorInvocation& invocation) {
  // The invocation is validated before the key is read, so a malformed invocation never touches
  // the credential.
  NORVA_TRY(validate_connector_invocation(invocation));

  auto key = read_provider_key();
  if (!key) return fail(key.error());

  auto messages = build_chat_messages(invocation.task);
  if (!messages) return fail(messages.error());
  auto body = build_chat_completions_body(invocation, std::move(*messages), invocation.task.response_schema);
  if (!body) return fail(body.error());
  auto body_text = dump_sorted(*body);
  if (!body_text) return fail("connector_task_contract_invalid");

  http::Request request;
  request.headers.push_back({"Content-Type", "application/json"});
  std::string authorization = "Bearer " + *key;
  if (!http::is_valid_header_value(authorization)) return fail("connector_credential_invalid");
  request.headers.push_back({"Authorization", std::move(authorization)});
  // The idempotency key is required and sent unchanged as a header; a value that is not a valid
  // header value is refused before sending.
  if (!invocation.provider_idempotency_key) return fail("connector_idempotency_missing");
  if (!http::is_valid_header_value(*invocation.provider_idempotency_key)) return fail("connector_idempotency_invalid");
  request.headers.push_back({"idempotency-key", *invocation.provider_idempotency_key});

  // The endpoint is copied once, so the origin and the extra CA belong to the same setting even if
  // a test changes it meanwhile.
  const ProviderEndpoint endpoint = provider_endpoint();
  request.method = "POST";
  request.url = endpoint.origin + std::string(kChatCompletionsPath);
  request.body = std::move(*body_text);
  request.total_timeout = total_timeout(invocation.timeout_seconds);
  request.max_body_bytes = kMaxResponseBodyBytes;
  request.extra_ca_pem = endpoint.extra_ca_pem;

  auto response = http::perform(request);
  // The key lives only as long as the request that carries it.
  for (auto& header : request.headers) OPENSSL_cleanse(header.value.data(), header.value.size());
  request.headers.clear();
  OPENSSL_cleanse(key->data(), key->size());
  key->clear();

  if (response) {
    const long status = response->status;
    // Status checks apply only when the client returned a response. 3xx and 429 have their own
    // codes; any other non-2xx status embeds its number, so 503 gives
    // "connector_provider_http_503".
    if (status >= 300 && status <= 399) return fail("connector_redirect_refused");
    if (status == 429) return fail("connector_rate_limited");
    if (status < 200 || status > 299) return fail("connector_provider_http_" + std::to_string(status));
  }
  auto bytes = map_body_read_failure(response);
  if (!bytes) return fail(bytes.error());
  return check_chat_completions_reply(invocation, *bytes);
}

Result<Json> invoke_connector(std::string_view kind, const Json& invocation_value, const CodexRuntimeCalls& codex) {
  // The permit is a temporary, so it stays held until the inner invoke_connector has returned.
  return invoke_connector(acquire_connector_permit(), kind, invocation_value, codex);
}

Result<Json> invoke_connector(const ConnectorPermit&, std::string_view kind, const Json& invocation_value,
                              const CodexRuntimeCalls& codex) {
  // The kind is parsed first, so an unknown kind reports "connector_kind_forbidden" even when the
  // invocation is also bad.
  auto connector = parse_connector_kind(kind);
  if (!connector) return fail(connector.error());
  auto invocation = read_connector_invocation(invocation_value);
  // The command table has already read the argument; a refusal here is a contract fault.
  if (!invocation) return fail("connector_task_contract_invalid");
  if (*connector == ConnectorKind::codex_subscription) {
    // The sidecar branch records its own alarm, from the sidecar's failure report.
    if (!codex.run_invocation) return fail(kCodexRuntimeMissing);
    auto reply = codex.run_invocation(*invocation);
    if (!reply) return fail(reply.error());
    return provider_reply_to_ordered_object(*reply);
  }
  auto reply = invoke_openai_connector(*invocation);
  if (!reply) {
    // Only a rejected tool action writes an alarm; every other failure is returned as is.
    if (reply.error() == kToolActionRejectedCode) {
      // Written while the permit is still held; its outcome does not change the reply.
      (void)write_alarm(*invocation);
    }
    return fail(reply.error());
  }
  return provider_reply_to_ordered_object(*reply);
}

}  // namespace norva::connectors
