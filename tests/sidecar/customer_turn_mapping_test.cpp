// How Responses-style input becomes the model's text and how the model's answer
// becomes Responses output items.
#include "sidecar/customer_turn_mapping.hpp"

#include <gtest/gtest.h>

namespace norva::sidecar {
namespace {

// Each case passes one model answer to output_items, with or without tools. It expects either a
// list whose first item has the given type and whose length is count, or a refusal that carries
// the provider-response-invalid code.
TEST(CustomerTurnMapping, AnswersBecomeOutputItemsOrAreRefused) {
  struct Case {
    const char* name;
    std::string answer;
    // with_tools picks the answer shape that is read: a plain object with "answer" when false, and
    // the final_answer and function_calls wrapper when true.
    bool with_tools;
    std::string type;  // of the first item; empty when refused
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"plain answer", R"({"answer":"x"})", false, "message", 1},
      {"plain answer not an object", R"(["x"])", false, "", 0},
      {"plain answer not JSON", "x", false, "", 0},
      {"final answer", R"({"final_answer":{"answer":"x"},"function_calls":[]})", true, "message", 1},
      {"two calls",
       R"({"final_answer":null,"function_calls":[{"name":"a","arguments":"{}"},{"name":"b","arguments":"{\"q\":1}"}]})",
       true, "function_call", 2},
      {"neither answer nor call", R"({"final_answer":null,"function_calls":[]})", true, "", 0},
      {"arguments not JSON", R"({"final_answer":null,"function_calls":[{"name":"a","arguments":"q=1"}]})", true, "", 0},
      {"arguments not an object", R"({"final_answer":null,"function_calls":[{"name":"a","arguments":"[1]"}]})", true,
       "", 0},
      {"call without a name", R"({"final_answer":null,"function_calls":[{"arguments":"{}"}]})", true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = output_items(c.answer, c.with_tools);
    // An empty expected type marks a refusal, so the error code is checked instead of the items
    // and count goes unused.
    if (c.type.empty()) {
      ASSERT_FALSE(items);
      EXPECT_EQ(items.error().error_code, "connector_provider_response_invalid");
      continue;
    }
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), c.count);
    EXPECT_EQ((*items)[0]["type"], c.type);
  }
}

// Two calls to the same function "a" must still get different call ids. The arguments string,
// including its space after the colon, must come back as the same text.
TEST(CustomerTurnMapping, CallsCarryDistinctIdsAndTheirArgumentsUnchanged) {
  auto items = output_items(
      R"({"final_answer":null,"function_calls":[{"name":"a","arguments":"{\"q\": 1}"},{"name":"a","arguments":"{}"}]})",
      true);
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0]["arguments"], "{\"q\": 1}");
  EXPECT_NE((*items)[0]["call_id"], (*items)[1]["call_id"]);
  EXPECT_EQ((*items)[0]["name"], "a");
}

TEST(CustomerTurnMapping, OnlyTheNewItemsAreRendered) {
  const Json items = Json::array({
      Json{{"role", "user"}, {"content", "first"}},
      Json{{"role", "user"}, {"content", Json::array({Json{{"type", "input_text"}, {"text", "second"}}})}},
      Json{{"type", "function_call_output"}, {"call_id", "call_7"}, {"output", "result text"}},
      Json{{"type", "function_call_output"}, {"call_id", "call_8"}, {"output", Json{{"n", 1}}}},
  });
  // The second argument is the index of the first new item. With 1, item 0 ("first") is left out
  // and the other three are rendered.
  const std::string text = render_input_items(items, 1);
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  // A function output is rendered as its call id, a colon and a newline, then the output. A string
  // output appears as it is, and an object output appears as compact JSON, as in the call_8 case.
  EXPECT_NE(text.find("call_7:\nresult text"), std::string::npos);
  EXPECT_NE(text.find("call_8:\n{\"n\":1}"), std::string::npos);
  // With the start equal to the item count (4), nothing is new and the result is the empty string.
  EXPECT_EQ(render_input_items(items, 4), "");
}

TEST(CustomerTurnMapping, ToolsWrapTheSchemaAndNoToolsKeepIt) {
  const Json schema = {{"type", "object"}};
  // With an empty tools array, the caller's schema comes back unchanged.
  EXPECT_EQ(answer_schema(schema, Json::array()), schema);
  const Json tools =
      Json::array({Json{{"name", "search_corpus"}, {"description", "d"}, {"parameters", Json::object()}}});
  // With tools, the result requires final_answer, which holds the original schema as an anyOf
  // branch, and function_calls, whose name is limited by an enum to the tool names.
  const Json wrapped = answer_schema(schema, tools);
  EXPECT_EQ(wrapped["properties"]["final_answer"]["anyOf"][0], schema);
  EXPECT_EQ(wrapped["properties"]["function_calls"]["items"]["properties"]["name"]["enum"],
            Json::array({"search_corpus"}));
  EXPECT_EQ(wrapped["required"], Json::array({"final_answer", "function_calls"}));
  // No tools give an empty description, and the one tool here is described as "search_corpus: d".
  EXPECT_EQ(describe_tools(Json::array()), "");
  EXPECT_NE(describe_tools(tools).find("search_corpus: d"), std::string::npos);
}

}  // namespace
}  // namespace norva::sidecar
