// The pieces of the "openai_api" connector that need no network: model revisions, the
// request body, the reply checks and the blank-key rule.
#include "connectors/chat_completions.hpp"

#include <gtest/gtest.h>

#include "connectors/invocation_fixture.hpp"
#include "connectors/provider_key.hpp"
#include "platform/credential_backend.hpp"
#include "support/test_support.hpp"

namespace norva::connectors {
namespace {

using json::Json;

// Parses the raw invocation with the same reader the connector uses. A parse failure is recorded,
// but the test goes on with a default-constructed invocation, so the later checks fail with their
// own messages instead of the test stopping here.
ConnectorInvocation invocation(const Json& o) {
  auto r = read_connector_invocation(o);
  EXPECT_TRUE(r.has_value());
  return r.value_or(ConnectorInvocation{});
}

// The date table is shared with the web UI's tests.
TEST(MatchesModelRevision, SharedTable) {
  // Each row carries a requested name, a reported name, the expected verdict and a "why" text; the
  // "why" is printed only when a row disagrees.
  auto rows = json::read_strict(test::read_file(test::source_dir() / "tests/vectors/model_revision.json"));
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->is_array());
  // A missing or empty table would let the loop pass without checking anything, so an empty table
  // fails the test.
  ASSERT_FALSE(rows->empty());
  for (const auto& row : *rows) {
    const auto requested = row.at("requested").get<std::string>();
    const auto reported = row.at("reported").get<std::string>();
    EXPECT_EQ(matches_model_revision(requested, reported), row.at("matches").get<bool>())
        << requested << " / " << reported << " (" << row.at("why").get<std::string>() << ")";
  }
}

// Runs the invocation through both builder steps. It returns either the compact body text or
// "error:" plus the code, so table cases can look for an error code the same way they look for a
// body fragment.
std::string body_for(const Json& o) {
  auto inv = invocation(o);
  auto messages = build_chat_messages(inv.task);
  EXPECT_TRUE(messages);
  auto body = build_chat_completions_body(inv, *messages, inv.task.response_schema);
  if (!body) return "error:" + body.error().str();
  return json::write_compact(*body);
}

// Each case starts from the fixture for its protocol, applies one edit and checks substrings of
// the compact body: every "contains" entry must occur and no "lacks" entry may. Because these are
// substring checks, a "lacks" entry such as "512" forbids that number anywhere in the body.
TEST(ChatCompletionsBody, Table) {
  struct Case {
    const char* name;
    const char* protocol;
    std::function<void(Json&)> edit;
    std::vector<std::string> contains;
    std::vector<std::string> lacks;
  };
  // From the cases: v3 sends reasoning_effort and prompt_cache_options, where a "disabled" cache
  // mode becomes mode "explicit", and sends no temperature. v2 sends temperature 0.0 and neither
  // v3 field. Under v2 a null or non-string effort is ignored, but the unknown string "extreme"
  // fails the build. The fixture's tools:"disabled" never appears, and its 512-token limit is not
  // sent. A repair list, even an empty one, adds a third user message whose items keep their given
  // order.
  const Case cases[] = {
      {"v3 medium with the cache disabled",
       "v3",
       [](Json&) {},
       {R"("reasoning_effort":"medium")", R"("prompt_cache_options":{"mode":"explicit"})"},
       {"temperature"}},
      {"v2 with only tools",
       "v2",
       [](Json&) {},
       {R"("temperature":0.0)"},
       {"reasoning_effort", "prompt_cache_options", "tools"}},
      {"v2 with effort null counts as absent",
       "v2",
       [](Json& o) { o["task"]["decoding_parameters"]["reasoning_effort"] = nullptr; },
       {R"("temperature":0.0)"},
       {"reasoning_effort"}},
      {"v2 with effort 3 counts as absent",
       "v2",
       [](Json& o) { o["task"]["decoding_parameters"]["reasoning_effort"] = 3; },
       {R"("temperature":0.0)"},
       {}},
      {"v2 with effort extreme",
       "v2",
       [](Json& o) { o["task"]["decoding_parameters"]["reasoning_effort"] = "extreme"; },
       {"error:connector_reasoning_effort_unsupported"},
       {}},
      {"v2 cache mode enabled adds nothing",
       "v2",
       [](Json& o) { o["task"]["decoding_parameters"]["prompt_cache_mode"] = "enabled"; },
       {},
       {"prompt_cache_options"}},
      {"empty repair list adds the third message",
       "v2",
       [](Json& o) { o["task"]["repair_feedback"] = Json::array(); },
       {R"({"content":"{\"schema_validation_errors\":[]}","role":"user"}])"},
       {}},
      {"repair items in order",
       "v2",
       [](Json& o) { o["task"]["repair_feedback"] = Json::parse(R"(["b wrong","a missing"])"); },
       {R"("{\"schema_validation_errors\":[\"b wrong\",\"a missing\"]}")"},
       {}},
      {"no repair list, two messages", "v2", [](Json&) {}, {}, {"schema_validation_errors"}},
      {"no output token limit is sent", "v2", [](Json&) {}, {}, {"max_", "512"}},
  };
  // A fresh fixture per case keeps one case's edit from leaking into the next.
  for (const auto& c : cases) {
    Json o = fixture::valid_invocation(c.protocol);
    c.edit(o);
    const std::string body = body_for(o);
    // The whole body is printed on failure, since a missed substring alone does not show what was
    // built.
    for (const auto& part : c.contains) EXPECT_NE(body.find(part), std::string::npos) << c.name << ": " << body;
    for (const auto& part : c.lacks) EXPECT_EQ(body.find(part), std::string::npos) << c.name << ": " << body;
  }
}

// Pins the body byte for byte: object keys come out sorted at every level. So the payload's "case"
// precedes "question" although the fixture wrote question first, and content precedes role in each
// message. The payload reaches the user message as JSON text inside a string, the response format
// takes its name from response_schema_name with strict set, and the safety identifier is copied
// through.
TEST(ChatCompletionsBody, ExactBytesInKeyOrder) {
  Json o = fixture::valid_invocation("v2");
  // The contract mixes a newline, quotes, a slash and non-ASCII bytes. The expected body shows the
  // newline and quotes escaped, and the slash and the UTF-8 bytes left as they are.
  o["task"]["system_contract"] = "Line\nwith \"quotes\" / and \xc3\xa9";
  EXPECT_EQ(
      body_for(o),
      R"({"messages":[{"content":"Line\nwith \"quotes\" / and )"
      "\xc3\xa9"
      R"(","role":"system"},)"
      R"({"content":"{\"case\":{\"id\":\"c1\"},\"question\":\"rate?\"}","role":"user"}],)"
      R"("model":"gpt-5.6-sol",)"
      R"("response_format":{"json_schema":{"name":"vat_answer","schema":{"properties":{"answer":{"type":"string"}},)"
      R"("required":["answer"],"type":"object"},"strict":true},"type":"json_schema"},)"
      R"("safety_identifier":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("store":false,"temperature":0.0})");
}

// Builds the text of a reply with one choice. Each argument is a raw JSON fragment pasted in, so
// string values carry their own quotes and a case can put a number where a string belongs. The
// text is returned wrapped in a string-valued Json; callers take it out with get<std::string>().
Json reply(const std::string& message_json, const std::string& finish = "\"stop\"",
           const std::string& usage = R"({"prompt_tokens":10,"completion_tokens":5})",
           const std::string& model = "\"gpt-5.6-sol-2026-01-15\"") {
  std::string text = R"({"id":"c","model":)" + model + R"(,"choices":[{"index":0,"finish_reason":)" + finish +
                     R"(,"message":)" + message_json + R"(}],"usage":)" + usage + "}";
  return Json(text);
}

// The cases also fix the order of checks. The model is read before the choices, so a wrong model
// wins over broken choices. A refusal wins over tool calls, and input tokens are checked before
// output tokens.
TEST(ChatCompletionsReply, Table) {
  const std::string ok_message =
      R"({"role":"assistant","content":"{\"answer\":\"18%\"}","refusal":null,"tool_calls":null})";
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // nullptr: a reply
  };
  // Shortens case bodies: it forwards any leading subset of reply's arguments and unwraps the
  // resulting text.
  auto r = [&](auto... args) { return reply(args...).template get<std::string>(); };
  // The body must be one strict JSON object with nothing before or after it: no byte-order mark,
  // trailing text or NUL. It needs exactly one choice, and every finish_reason other than "stop"
  // fails with its own code. A present tool_calls or function_call, even empty, is a tool action;
  // a present refusal, even "", is a refusal. Content must be a string whose text parses as a JSON
  // object. Counts of 1,000,000 input and 100,000 output tokens pass, and one more fails. A
  // fractional form, a negative value or 2^64 counts as malformed.
  const Case cases[] = {
      {"plain", r(ok_message), nullptr},
      {"not JSON", "{", "connector_provider_response_invalid"},
      {"empty body", "", "connector_provider_response_invalid"},
      {"an array", "[]", "connector_provider_response_invalid"},
      {"model missing", R"({"choices":[]})", "connector_provider_response_invalid"},
      {"model a number", r(ok_message, "\"stop\"", R"({"prompt_tokens":1,"completion_tokens":1})", "5"),
       "connector_provider_response_invalid"},
      {"wrong model before broken choices", R"({"model":"gpt-4o","choices":7})", "connector_wrong_model_revision"},
      {"two choices",
       R"({"model":"gpt-5.6-sol","choices":[{"finish_reason":"stop","message":{"content":"{}"}},{"finish_reason":"stop","message":{"content":"{}"}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
       "connector_provider_response_invalid"},
      {"choices empty", R"({"model":"gpt-5.6-sol","choices":[],"usage":{}})", "connector_provider_response_invalid"},
      {"choice not an object", R"({"model":"gpt-5.6-sol","choices":[1]})", "connector_provider_response_invalid"},
      {"finish_reason missing",
       R"({"model":"gpt-5.6-sol","choices":[{"message":{"content":"{}"}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
       "connector_provider_response_invalid"},
      {"finish_reason a number", r(ok_message, "1"), "connector_provider_response_invalid"},
      {"finish length", r(ok_message, "\"length\""), "connector_output_incomplete"},
      {"finish tool_calls", r(ok_message, "\"tool_calls\""), "connector_tool_action_rejected"},
      {"finish function_call", r(ok_message, "\"function_call\""), "connector_tool_action_rejected"},
      {"finish content_filter", r(ok_message, "\"content_filter\""), "connector_response_refused"},
      {"finish other", r(ok_message, "\"end\""), "connector_provider_response_invalid"},
      {"stop with message not an object", r("\"text\""), "connector_provider_response_invalid"},
      {"stop with tool_calls []", r(R"({"content":"{}","tool_calls":[]})"), "connector_tool_action_rejected"},
      {"stop with function_call {}", r(R"({"content":"{}","function_call":{}})"), "connector_tool_action_rejected"},
      {"stop with refusal empty", r(R"({"content":"{}","refusal":""})"), "connector_response_refused"},
      {"refusal before tool calls", r(R"({"content":"{}","refusal":"no","tool_calls":[]})"),
       "connector_response_refused"},
      {"content not a string", r(R"({"content":{}})"), "connector_provider_response_invalid"},
      {"content null", r(R"({"content":null})"), "connector_provider_response_invalid"},
      {"content an array text", r(R"({"content":"[1]"})"), "connector_structured_response_invalid"},
      {"content not JSON", r(R"({"content":"answer: 18%"})"), "connector_structured_response_invalid"},
      {"content empty object text", r(R"({"content":"{}"})"), nullptr},
      // Parsed as JSON: a repeated key keeps its last value, as in the provider's own readers.
      {"repeated key in the content", r(R"({"content":"{\"a\":1,\"a\":2}"})"), nullptr},
      {"repeated model, the last one counts",
       R"({"model":"gpt-4o","model":"gpt-5.6-sol","choices":[{"finish_reason":"stop","message":{"content":"{}"}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
       nullptr},
      {"byte-order mark before the body", "\xEF\xBB\xBF" + r(ok_message), "connector_provider_response_invalid"},
      {"trailing text after the body", r(ok_message) + " x", "connector_provider_response_invalid"},
      {"NUL after the body", r(ok_message) + std::string("\0x", 2), "connector_provider_response_invalid"},
      {"NUL after the content's value", r(R"({"content":"{}\u0000 x"})"), "connector_structured_response_invalid"},
      {"usage missing", R"({"model":"gpt-5.6-sol","choices":[{"finish_reason":"stop","message":{"content":"{}"}}]})",
       "connector_provider_response_invalid"},
      {"usage not an object", r(ok_message, "\"stop\"", "[]"), "connector_provider_response_invalid"},
      {"prompt tokens 1000000", r(ok_message, "\"stop\"", R"({"prompt_tokens":1000000,"completion_tokens":100000})"),
       nullptr},
      {"prompt tokens 1000001", r(ok_message, "\"stop\"", R"({"prompt_tokens":1000001,"completion_tokens":1})"),
       "connector_invalid_input_tokens"},
      {"completion tokens 100001", r(ok_message, "\"stop\"", R"({"prompt_tokens":1,"completion_tokens":100001})"),
       "connector_output_token_limit_exceeded"},
      {"token written 12.0", r(ok_message, "\"stop\"", R"({"prompt_tokens":12.0,"completion_tokens":1})"),
       "connector_provider_response_invalid"},
      {"token negative", r(ok_message, "\"stop\"", R"({"prompt_tokens":1,"completion_tokens":-1})"),
       "connector_provider_response_invalid"},
      {"token 2^64", r(ok_message, "\"stop\"", R"({"prompt_tokens":18446744073709551616,"completion_tokens":1})"),
       "connector_provider_response_invalid"},
      {"completion tokens missing", r(ok_message, "\"stop\"", R"({"prompt_tokens":1})"),
       "connector_provider_response_invalid"},
      {"both token counts too high: input first",
       r(ok_message, "\"stop\"", R"({"prompt_tokens":1000001,"completion_tokens":100001})"),
       "connector_invalid_input_tokens"},
  };
  // One v2 invocation serves all cases; its required model decides which reported model names
  // count as the right revision.
  auto inv = invocation(fixture::valid_invocation("v2"));
  for (const auto& c : cases) {
    // c.body is the raw HTTP body text, and the check parses it itself.
    auto result = check_chat_completions_reply(inv, c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error().str());
    } else {
      // ASSERT ends the test here, so error() on the next line is only read from a failed result.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

// The same reply is checked under both protocols. v2 puts the reported dated name in
// served_provider_model_revision, v3 puts it in provider_reported_model_identifier, and each
// leaves the other null. The written reply sorts the content's keys ("b","a" become a, b) but
// keeps its own fixed order for the outer fields. It reports cost as unknown, with null cost and
// currency.
TEST(ChatCompletionsReply, ProtocolDecidesWhereTheModelGoes) {
  const std::string body =
      reply(R"({"content":"{\"b\":1,\"a\":2}"})", "\"stop\"", R"({"prompt_tokens":7,"completion_tokens":3})")
          .get<std::string>();
  auto v2 = check_chat_completions_reply(invocation(fixture::valid_invocation("v2")), body);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->served_provider_model_revision, "gpt-5.6-sol-2026-01-15");
  EXPECT_FALSE(v2->provider_reported_model_identifier);
  EXPECT_EQ(*write_provider_reply(*v2),
            R"({"content":{"a":2,"b":1},"input_tokens":7,"output_tokens":3,)"
            R"("served_provider_model_revision":"gpt-5.6-sol-2026-01-15","provider_reported_model_identifier":null,)"
            R"("cost_known":false,"estimated_customer_cost":null,"currency":null})");

  auto v3 = check_chat_completions_reply(invocation(fixture::valid_invocation("v3")), body);
  ASSERT_TRUE(v3);
  EXPECT_FALSE(v3->served_provider_model_revision);
  EXPECT_EQ(v3->provider_reported_model_identifier, "gpt-5.6-sol-2026-01-15");
}

TEST(ChatCompletionsReply, WideObjectsOfAFullSizeReplyAreReadWhole) {
  // A reply near the body bound made of one very wide object, at the top and inside the
  // content: it must be checked and written in about the time it takes to read it.
  constexpr std::size_t kContentMembers = 110'000;
  constexpr std::size_t kExtraMembers = 50'000;
  std::string content = "{";
  // The content is JSON text inside a JSON string: its quotes are escaped.
  for (std::size_t i = 0; i < kContentMembers; ++i)
    content += (i ? R"(,\"k)" : R"(\"k)") + std::to_string(i) + R"(\":0)";
  content += "}";
  std::string body = R"({"model":"gpt-5.6-sol","choices":[{"finish_reason":"stop","message":{"content":")" + content +
                     R"("}}],"usage":{"prompt_tokens":1,"completion_tokens":1})";
  // The extra members go at the top level after usage; the check passes over members it does not
  // use.
  for (std::size_t i = 0; i < kExtraMembers; ++i) body += ",\"x" + std::to_string(i) + "\":0";
  body += "}";
  // Keeps the input within the body bound, so the case measures reading cost and not the size
  // check.
  ASSERT_LE(body.size(), kMaxResponseBodyBytes);
  auto result = check_chat_completions_reply(invocation(fixture::valid_invocation("v2")), body);
  ASSERT_TRUE(result) << result.error().str();
  // All 110,000 members survive the parse; none are dropped or merged.
  EXPECT_EQ(result->content.size(), kContentMembers);
  EXPECT_EQ(result->content.begin().key(), "k0");
  auto text = write_provider_reply(*result);
  ASSERT_TRUE(text);
  // Every member is written as at least "kN":0, which is six bytes, so more than five bytes per
  // member shows the whole object was written.
  EXPECT_GT(text->size(), kContentMembers * 5);
}

// Blank means empty or made only of White_Space characters, multi-byte ones included. A lone byte
// that is not valid UTF-8 is not blank, and neither is text with anything else in it.
TEST(ProviderKeyBlank, UnicodeWhiteSpaceOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"   ", true},
      {"\t\n", true},
      {"\x0b\x0c\r", true},
      {"\xc2\x85\xc2\xa0", true},          // NEL, no-break space
      {"\xe3\x80\x80\xe2\x80\xa8", true},  // ideographic space, line separator
      {"\xe1\x9a\x80\xe2\x80\x8a", true},  // ogham space mark, hair space
      {"\xe2\x80\x8b", false},             // zero-width space is not White_Space
      {" sk-test ", false},
      {"sk", false},
      {"\xff", false},
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(is_blank_text(text), blank) << testing::PrintToString(text);
}

// require_provider_key reads the global credential backend. A blank or absent stored key is
// "missing", a read failure keeps the store's own code, and a key with blanks around text is
// accepted.
TEST(RequireProviderKey, Table) {
  using Op = platform::MemoryCredentialBackend::Op;
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool store_fails;
    const char* expected;  // nullptr: success
  };
  const Case cases[] = {
      {"three blanks", "   ", false, "connector_credential_missing"},
      {"tab and line feed", "\t\n", false, "connector_credential_missing"},
      {"nothing stored", std::nullopt, false, "connector_credential_missing"},
      {"text between blanks", "  sk-x  ", false, nullptr},
      {"store unavailable", "sk-x", true, "credential_store_unavailable"},
  };
  for (const auto& c : cases) {
    // A new in-memory store per case, so stored values and planned failures do not carry over
    // between cases.
    auto store = std::make_shared<platform::MemoryCredentialBackend>();
    // These are the service and account names under which the key is looked up; the table only
    // varies the stored value.
    if (c.stored) store->put_raw("norva-desktop", "norva.openai_api_key", *c.stored, true);
    // Makes reading that entry fail, to show the store's error is passed on instead of being
    // turned into "missing".
    if (c.store_fails) store->fail(Op::read_text, "norva.openai_api_key");
    platform::set_credential_backend_for_testing(store);
    auto r = require_provider_key();
    // Resets the global backend right after the call and before any assertion can end the test, so
    // later tests do not see this store.
    platform::set_credential_backend_for_testing(nullptr);
    if (c.expected == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace norva::connectors
