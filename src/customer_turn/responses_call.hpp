#pragma once
// A customer turn of kind "openai_api": one POST of the turn's body to the provider's
// responses endpoint with the user's own key, no redirects, no proxy, one total
// deadline, the body bounded while read, and a check of the reply into a ProviderReply.
#include <chrono>
#include <string>
#include <string_view>

#include "connector_records/connector_records.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace norva::customer {

using json::Json;

inline constexpr std::string_view kResponsesPath = "/v1/responses";
inline constexpr std::size_t kMaxReplyBytes = 2'097'152;
inline constexpr std::uint64_t kMaxReplyInputTokens = 1'000'000;

// The settings of the client of one turn; the shared HTTP layer has redirects and
// proxies off for every request.
struct TurnClient {
  std::string origin;
  std::string extra_ca_pem;
  std::chrono::nanoseconds deadline{0};
};

Result<TurnClient> build_turn_client(const Json& turn);
// The request, not yet sent. The key is used as stored (not trimmed).
Result<http::Request> send_responses_request(const Json& turn, std::string_view key);
Result<connectors::ProviderReply> validate_responses_reply(Json reply, std::string_view requested_model);
// The provider step of invoke for "openai_api". Nothing is retried.
Result<connectors::ProviderReply> responses_call(const Json& turn, std::string_view key);

}  // namespace norva::customer
