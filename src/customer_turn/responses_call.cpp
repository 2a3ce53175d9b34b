/*
 * Builds, sends and checks one call to the responses endpoint for a customer turn.
 * build_turn_client validates the turn contract and derives the deadline and provider origin.
 * send_responses_request assembles the POST with authorization, idempotency and content-type
 * headers and the compacted body. responses_call performs the request, maps transport and status
 * failures to codes, reads the body as JSON and passes it to validate_responses_reply, which
 * checks output, size, model revision and token counts. Header values are wiped on each failure
 * path after the request exists and right after the request is performed.
 */
#include "customer_turn/responses_call.hpp"

#include <cmath>
#include <exception>

#include "connectors/chat_completions.hpp"
#include "customer_journal/json_values.hpp"
#include "customer_journal/turn_contract.hpp"
#include "platform/crypto.hpp"
#include "shell/contract_manifest.hpp"

namespace norva::customer {
namespace {

// Two levels below the reader's bound: the reply is journaled inside the provider
// reply record, inside the journal record, and must read back from there.
constexpr std::size_t kReplyMaxDepth = json::kMaxDepth - 2;

// Values are overwritten before clear, because clearing only frees the strings and leaves the key
// bytes in memory.
void wipe_headers(http::Request& request) {
  for (auto& header : request.headers) crypto::wipe(header.value);
  request.headers.clear();
}

}  // namespace

Result<TurnClient> build_turn_client(const Json& turn) {
  NORVA_TRY(validate_turn_contract(turn));
  // The timeout is checked again as a number before it is read as a double.
  const Json& timeout = member_or_null(turn, "timeout_seconds");
  if (!timeout.is_number()) return turn_contract_invalid();
  const double seconds = timeout.get<double>();
  TurnClient client;
  // Seconds are rounded to the nearest nanosecond, e.g. 120 s gives 120,000,000,000 ns.
  client.deadline = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  const auto endpoint = connectors::provider_endpoint();
  client.origin = endpoint.origin;
  client.extra_ca_pem = endpoint.extra_ca_pem;
  return client;
}

Result<http::Request> send_responses_request(const Json& turn, std::string_view key) {
  auto client = build_turn_client(turn);
  if (!client) return fail(client.error());
  http::Request request;
  std::string authorization = "Bearer ";
  authorization.append(key);
  // The whole "Bearer " value is checked, so a key with bytes that a header value cannot carry is
  // refused and its local copy is wiped.
  if (!http::is_valid_header_value(authorization)) {
    crypto::wipe(authorization);
    return fail("connector_credential_invalid");
  }
  request.method = "POST";
  request.url = client->origin + std::string(kResponsesPath);
  request.headers.push_back({"Authorization", std::move(authorization)});
  // From here on the Authorization header is in the request, so every failure wipes the headers
  // before returning.
  const Json& idempotency = member_or_null(turn, "idempotency_key");
  if (!idempotency.is_string()) {
    wipe_headers(request);
    return turn_contract_invalid();
  }
  if (!http::is_valid_header_value(idempotency.get_ref<const std::string&>())) {
    wipe_headers(request);
    return fail(kIdempotencyInvalid);
  }
  request.headers.push_back({"idempotency-key", idempotency.get<std::string>()});
  request.headers.push_back({"Content-Type", "application/json"});
  auto body = compact_json(member_or_null(turn, "body"));
  if (!body) {
    wipe_headers(request);
    return fail("connector_request_invalid");
  }
  request.body = std::move(*body);
  request.total_timeout = client->deadline;
  // The reply body is bounded at 2,097,152 bytes while it is read.
  request.max_body_bytes = kMaxReplyBytes;
  request.extra_ca_pem = client->extra_ca_pem;
  return request;
}

Result<connectors::ProviderReply> validate_responses_reply(Json reply, std::string_view requested_model) {
  const Json& output = member_or_null(reply, "output");
  if (!output.is_array()) return fail("connector_turn_response_invalid");
  auto compact = compact_json(reply);
  // The size is measured on the compact re-encoding of the parsed reply, not on the received
  // bytes.
  if (!compact || compact->size() > kMaxReplyBytes) return fail("connector_turn_response_invalid");
  const Json& model = member_or_null(reply, "model");
  if (!model.is_string() || !connectors::matches_model_revision(requested_model, model.get_ref<const std::string&>())) {
    return fail("connector_wrong_model_revision");
  }
  const Json& usage = member_or_null(reply, "usage");
  // Input tokens are bounded at 1,000,000. Output tokens are bounded by the contract manifest's
  // customer_turn_output_tokens.
  auto input_tokens = check_count(member_or_null(usage, "input_tokens"), 0, kMaxReplyInputTokens);
  if (!input_tokens) return fail(input_tokens.error());
  auto manifest = shell::contract_manifest();
  if (!manifest) return fail(manifest.error());
  auto output_tokens = check_count(member_or_null(usage, "output_tokens"), 0, (*manifest)->customer_turn_output_tokens);
  if (!output_tokens) return fail(output_tokens.error());

  connectors::ProviderReply out;
  out.input_tokens = *input_tokens;
  out.output_tokens = *output_tokens;
  out.provider_reported_model_identifier = model.get<std::string>();
  out.cost_known = false;
  // The parsed reply is moved in whole as the content.
  out.content = std::move(reply);
  return out;
}

Result<connectors::ProviderReply> responses_call(const Json& turn, std::string_view key) {
  auto request = send_responses_request(turn, key);
  if (!request) return fail(request.error());
  auto client = build_turn_client(turn);
  if (!client) {
    wipe_headers(*request);
    return fail(client.error());
  }
  // The requested model is read before the call, so a turn without one never reaches the provider.
  const Json& requested = member_or_null(turn, "requested_model_identifier");
  if (!requested.is_string()) {
    wipe_headers(*request);
    return turn_contract_invalid();
  }
  auto response = http::perform(*request);
  // The key lives only as long as the request that carries it.
  wipe_headers(*request);
  // A body_too_large failure is not answered here; it falls through to map_body_read_failure.
  // Every other transport failure maps to one of two codes.
  if (!response && response.error() != http::Failure::body_too_large) {
    return fail(response.error() == http::Failure::client_unavailable ? "connector_transport_unavailable"
                                                                      : "connector_transport_failed");
  }
  if (response) {
    const long status = response->status;
    if (status >= 300 && status <= 399) return fail("connector_redirect_refused");
    if (status == 429) return fail("connector_rate_limited");
    // Any other non-2xx status gets its own code, e.g. 500 gives "connector_provider_http_500".
    if (status < 200 || status > 299) return fail("connector_provider_http_" + std::to_string(status));
  }
  auto bytes = connectors::map_body_read_failure(response);
  if (!bytes) return fail(bytes.error());
  // Plain JSON reading, as for every provider reply: a repeated key keeps its last value.
  json::ReadOptions options;
  options.max_depth = kReplyMaxDepth;
  options.duplicates = json::DuplicateKeys::keep_last;
  auto value = json::read_strict_detailed(*bytes, options);
  // Input that does not parse, including input nested deeper than kReplyMaxDepth, gives
  // "connector_provider_response_invalid".
  if (!value) return fail("connector_provider_response_invalid");
  return validate_responses_reply(std::move(*value), requested.get_ref<const std::string&>());
}

}  // namespace norva::customer
