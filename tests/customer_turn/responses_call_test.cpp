// The responses call over HTTPS: the request on the wire, the status rules, the bounded
// body, the deadline, and the checks of the reply.
#include "customer_turn/responses_call.hpp"

#include <chrono>
#include <functional>

#include "customer_turn/turn_server_fixture.hpp"
#include "platform/base64.hpp"

namespace norva::customer::testing {
namespace {

using fixture::valid_turn;

std::string header(const test::RecordedRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

class ResponsesCall : public TurnServerTest {};

TEST_F(ResponsesCall, SendsTheBodyUnchangedWithKeyAndIdempotencyKey) {
  test::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");  // a dead proxy is never used
  test::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  Json turn = valid_turn();
  // A metadata member with escaped non-ASCII bytes in both key and value checks that such text
  // reaches the wire byte for byte, since the body is compared below with the compact sorted form
  // of the turn body.
  turn["body"]["metadata"]["\xc3\xa9t\xc3\xa9"] = "\xe2\x82\xac";
  // The call succeeds while both proxy variables point at a closed port, which shows the request
  // goes straight to the test server.
  auto reply = responses_call(turn, kKey);
  ASSERT_TRUE(reply) << reply.error().str();
  auto requests = server_->requests();
  // Exactly one request is recorded, so the call makes no retry and no preliminary request.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/responses");
  EXPECT_EQ(header(r, "Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(header(r, "idempotency-key"), turn["idempotency_key"].get<std::string>());
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(header(r, "Expect"), "<none>");
  EXPECT_EQ(r.body, json::write_compact_sorted(turn["body"]));

  // These values come from the fixture reply: its token counts and model identifier pass through,
  // and for it neither a served revision nor a cost is known.
  EXPECT_EQ(reply->input_tokens, 321u);
  EXPECT_EQ(reply->output_tokens, 45u);
  EXPECT_EQ(reply->provider_reported_model_identifier, "gpt-5.6-sol-2026-01-15");
  EXPECT_FALSE(reply->served_provider_model_revision);
  EXPECT_FALSE(reply->cost_known);
  // The reply's own status ("incomplete") plays no part; the content is the whole reply.
  EXPECT_EQ(reply->content, Json::parse(responses_reply()));
}

struct StatusCase {
  int status;
  const char* expected;
};

TEST_F(ResponsesCall, StatusRules) {
  // 299 still counts as success, every 3xx is refused as a redirect, 429 has its own code, and any
  // other status becomes connector_provider_http_ followed by the number.
  for (auto [status, expected] :
       {StatusCase{299, "ok"}, StatusCase{300, "connector_redirect_refused"},
        StatusCase{304, "connector_redirect_refused"}, StatusCase{399, "connector_redirect_refused"},
        StatusCase{428, "connector_provider_http_428"}, StatusCase{429, "connector_rate_limited"},
        StatusCase{503, "connector_provider_http_503"}, StatusCase{401, "connector_provider_http_401"}}) {
    Json plan = ok_plan(responses_reply());
    plan["status"] = status;
    if (status != 299) {
      // Bodies of refused statuses are never read: a huge or stalled one changes nothing.
      plan["content_length"] = 50'000'000;
      plan["stall_after_head"] = 5;
    }
    server_->plan(plan);
    Json turn = valid_turn();
    turn["timeout_seconds"] = 10;
    EXPECT_EQ(code_of(responses_call(turn, kKey)), expected) << status;
  }
}

TEST_F(ResponsesCall, RedirectIsNeverFollowed) {
  Json plan = ok_plan("");
  plan["status"] = 307;
  plan["headers"] = Json::array({Json::array({"Location", server_->origin() + "/v1/responses"})});
  server_->plan(plan);
  EXPECT_EQ(code_of(responses_call(valid_turn(), kKey)), "connector_redirect_refused");
  // One recorded request means the Location header, which points back at the same server and path,
  // was not followed.
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Frames `body` as HTTP chunked encoding: each piece gets a hex size line and a trailing CRLF,
// then a zero chunk ends it. For example, 65,537 bytes in pieces of 65,536 give "10000", the
// piece, "1", the last byte, then "0".
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const auto part = body.substr(i, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(ResponsesCall, BodyBounds) {
  struct Case {
    const char* name;
    std::function<Json()> plan;
    const char* expected;
  };
  const std::size_t cap = kMaxReplyBytes;
  const std::vector<Case> cases = {
      {"announced 2,097,153 bytes, none sent",
       [] {
         Json p = ok_plan("");
         // One byte over the cap is announced and the head is followed by a five-second stall, so
         // the refusal must come from Content-Length alone, before any body is awaited.
         p["content_length"] = 2'097'153;
         p["stall_after_head"] = 5;
         return p;
       },
       "connector_response_too_large"},
      {"exactly 2,097,152 bytes are read (and are no JSON)",
       [cap] {
         Json p = ok_plan("");
         // A body of exactly the cap that starts with "{" is read in full and fails only as JSON,
         // which shows the size limit is inclusive.
         p["fill"] = {{"size", cap}, {"prefix", "{"}};
         return p;
       },
       "connector_provider_response_invalid"},
      {"a reply padded to exactly 2,097,152 bytes passes",
       [cap] {
         std::string body = responses_reply();
         // Trailing spaces keep the reply valid JSON while bringing it to exactly the cap.
         body += std::string(cap - body.size(), ' ');
         return ok_plan(body);
       },
       "ok"},
      {"chunked body over the cap",
       [cap] {
         Json p = ok_plan("");
         p["headers"] = Json::array({Json::array({"Transfer-Encoding", "chunked"})});
         // With chunked framing and no Content-Length, the limit has to be applied to the bytes as
         // they arrive: here cap + 1 spaces in 65,536-byte chunks.
         p["content_length"] = nullptr;
         p["body_b64"] = base64::encode(chunked(std::string(cap + 1, ' '), 65536));
         return p;
       },
       "connector_response_too_large"},
      {"body without a length over the cap",
       [cap] {
         Json p = ok_plan("");
         p["content_length"] = nullptr;
         p["fill"] = {{"size", cap + 1}, {"prefix", "{"}};
         return p;
       },
       "connector_response_too_large"},
      {"stall mid-body past the deadline",
       [] {
         Json p = ok_plan(responses_reply());
         // Both stall cases wait ten seconds against the 1.5-second deadline set below, so the
         // call gives up as a transport failure.
         p["stall_after_bytes"] = 10;
         return p;
       },
       "connector_transport_failed"},
      {"stall before the head past the deadline",
       [] {
         Json p = ok_plan(responses_reply());
         p["stall_before_head"] = 10;
         return p;
       },
       "connector_transport_failed"},
      {"not JSON", [] { return ok_plan("{\"output\":"); }, "connector_provider_response_invalid"},
  };
  for (const auto& c : cases) {
    server_->plan(c.plan());
    Json turn = valid_turn();
    // A short deadline where the server stalls; room for 2 MiB under a busy sanitizer
    // build everywhere else.
    turn["timeout_seconds"] = std::string(c.name).starts_with("stall") ? 1.5 : 60.0;
    EXPECT_EQ(code_of(responses_call(turn, kKey)), c.expected) << c.name;
  }
}

TEST_F(ResponsesCall, HeaderValuesRefusedBeforeAnythingIsSent) {
  // A newline or a DEL byte in the key cannot be sent as a header value.
  EXPECT_EQ(code_of(responses_call(valid_turn(), "sk-key\n")), "connector_credential_invalid");
  EXPECT_EQ(code_of(responses_call(valid_turn(), "sk-\x7f")), "connector_credential_invalid");
  // Neither refused key produced a request, so the check runs before connecting.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ResponsesCall, ReplyChecks) {
  const std::string big_pad = std::string(kMaxReplyBytes, 'x');
  struct Case {
    const char* name;
    std::string reply;
    const char* expected;
  };
  // Measures the compact sorted size of the fixture reply with an empty "pad" member, then fills
  // "pad" so the total is exactly `size`; if the base were 200 bytes, padded(2,097,152) would add
  // 2,096,952 'p' characters.
  auto padded = [](std::size_t size) {
    Json r = Json::parse(responses_reply());
    r["pad"] = "";
    const std::size_t base = json::write_compact_sorted(r).size();
    r["pad"] = std::string(size - base, 'p');
    return r.dump();
  };
  // Model cases: a dated suffix must name a real calendar day, so a leap day passes only in a leap
  // year. Token cases show input tokens up to 1,000,000 and output tokens up to 200,000 are
  // accepted, inclusive. Counts must be non-negative integers, and a reply one byte over the cap
  // fails on size before its wrong model is looked at.
  const std::vector<Case> cases = {
      {"dated model", responses_reply("gpt-5.6-sol-2024-02-29"), "ok"},
      {"plain model", responses_reply("gpt-5.6-sol"), "ok"},
      {"no such date", responses_reply("gpt-5.6-sol-2025-02-29"), "connector_wrong_model_revision"},
      {"latest", responses_reply("gpt-5.6-sol-latest"), "connector_wrong_model_revision"},
      {"no model", R"({"output":[],"usage":{"input_tokens":1,"output_tokens":1}})", "connector_wrong_model_revision"},
      {"no output", R"({"model":"gpt-5.6-sol","usage":{"input_tokens":1,"output_tokens":1}})",
       "connector_turn_response_invalid"},
      {"not an object", "[1]", "connector_turn_response_invalid"},
      {"input tokens 1,000,000", responses_reply("gpt-5.6-sol", R"({"input_tokens":1000000,"output_tokens":0})"), "ok"},
      {"input tokens 1,000,001", responses_reply("gpt-5.6-sol", R"({"input_tokens":1000001,"output_tokens":0})"),
       "connector_turn_contract_invalid"},
      {"input tokens 12.0", responses_reply("gpt-5.6-sol", R"({"input_tokens":12.0,"output_tokens":0})"),
       "connector_turn_contract_invalid"},
      {"input tokens -1", responses_reply("gpt-5.6-sol", R"({"input_tokens":-1,"output_tokens":0})"),
       "connector_turn_contract_invalid"},
      {"no usage", R"({"model":"gpt-5.6-sol","output":[]})", "connector_turn_contract_invalid"},
      {"output tokens 200,000", responses_reply("gpt-5.6-sol", R"({"input_tokens":1,"output_tokens":200000})"), "ok"},
      {"output tokens 200,001", responses_reply("gpt-5.6-sol", R"({"input_tokens":1,"output_tokens":200001})"),
       "connector_turn_contract_invalid"},
      {"compact reply of 2,097,152 bytes", padded(kMaxReplyBytes), "ok"},
      {"compact reply of 2,097,153 bytes", padded(kMaxReplyBytes + 1), "connector_turn_response_invalid"},
      {"oversized and wrong model: size first", R"({"model":"x","output":[],"pad":")" + big_pad + R"("})",
       "connector_turn_response_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(validate_responses_reply(Json::parse(c.reply), "gpt-5.6-sol")), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace norva::customer::testing
