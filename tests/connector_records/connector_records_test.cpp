#include "connector_records/connector_records.hpp"

#include <gtest/gtest.h>

namespace norva::connectors {
namespace {

using json::Json;

Json task_object() {
  return Json::parse(R"({"system_contract":"sys","payload":{"b":1,"a":2},"response_schema_name":"r",
    "response_schema":{"type":"object"},"max_output_tokens":512,"timeout_seconds":30,
    "decoding_parameters":{"tools":"disabled"},"idempotency_key":"idem-key-1"})");
}

Json invocation_object() {
  Json o = Json::object();
  o["task"] = task_object();
  o["requiredModelRevision"] = "gpt-5.6-sol";
  o["providerIdempotencyKey"] = "idem-key-1";
  o["timeoutSeconds"] = 30;
  o["maxOutputTokens"] = 512;
  o["protocolVersion"] = "v2";
  o["safetyIdentifier"] = std::string(64, 'a');
  return o;
}

struct InvocationCase {
  const char* name;
  std::function<void(Json&)> edit;
  std::optional<std::string> error_part;  // none: accepted
};

TEST(ConnectorInvocationRead, Table) {
  const auto u64max = std::numeric_limits<std::uint64_t>::max();
  const InvocationCase cases[] = {
      {"plain", [](Json&) {}, std::nullopt},
      {"unknown key lists the seven keys", [](Json& o) { o["extra"] = 1; },
       "unknown field `extra`, expected one of `task`, `requiredModelRevision`, `providerIdempotencyKey`, "
       "`timeoutSeconds`, `maxOutputTokens`, `protocolVersion`, `safetyIdentifier`"},
      {"unknown key in task lists the nine keys", [](Json& o) { o["task"]["extra"] = 1; },
       "unknown field `extra`, expected one of `system_contract`, `payload`, `response_schema_name`, "
       "`response_schema`, `max_output_tokens`, `timeout_seconds`, `decoding_parameters`, `repair_feedback`, "
       "`idempotency_key`"},
      {"key in other letter case", [](Json& o) { o["Task"] = o["task"]; o.erase("task"); }, "unknown field `Task`"},
      {"missing required", [](Json& o) { o.erase("protocolVersion"); }, "missing field `protocolVersion`"},
      {"missing in task", [](Json& o) { o["task"].erase("idempotency_key"); }, "missing field `idempotency_key`"},
      {"idempotency key absent", [](Json& o) { o.erase("providerIdempotencyKey"); }, std::nullopt},
      {"idempotency key null", [](Json& o) { o["providerIdempotencyKey"] = nullptr; }, std::nullopt},
      {"u64 512", [](Json& o) { o["maxOutputTokens"] = 512; }, std::nullopt},
      {"u64 512.0", [](Json& o) { o["maxOutputTokens"] = Json::parse("512.0"); }, "expected u64"},
      {"u64 5e2", [](Json& o) { o["maxOutputTokens"] = Json::parse("5e2"); }, "expected u64"},
      {"u64 5.12e2", [](Json& o) { o["maxOutputTokens"] = Json::parse("5.12e2"); }, "expected u64"},
      {"u64 -1", [](Json& o) { o["maxOutputTokens"] = -1; }, "expected u64"},
      {"u64 max", [u64max](Json& o) { o["maxOutputTokens"] = u64max; }, std::nullopt},
      {"u64 2^64", [](Json& o) { o["maxOutputTokens"] = Json::parse("18446744073709551616"); }, "expected u64"},
      {"u64 as string", [](Json& o) { o["maxOutputTokens"] = "512"; }, "expected u64"},
      {"double as string", [](Json& o) { o["timeoutSeconds"] = "30"; }, "expected f64"},
      {"text as number", [](Json& o) { o["protocolVersion"] = 2; }, "expected a string"},
      {"decoding parameters empty", [](Json& o) { o["task"]["decoding_parameters"] = Json::object(); }, std::nullopt},
      {"decoding parameters array", [](Json& o) { o["task"]["decoding_parameters"] = Json::array(); }, "expected a map"},
      {"decoding parameters null", [](Json& o) { o["task"]["decoding_parameters"] = nullptr; }, "expected a map"},
      {"repair feedback empty", [](Json& o) { o["task"]["repair_feedback"] = Json::array(); }, std::nullopt},
      {"repair feedback null", [](Json& o) { o["task"]["repair_feedback"] = nullptr; }, std::nullopt},
      {"repair feedback holding a number", [](Json& o) { o["task"]["repair_feedback"] = Json::parse(R"(["a",1])"); },
       "expected a string"},
      {"payload null", [](Json& o) { o["task"]["payload"] = nullptr; }, std::nullopt},
      {"payload string", [](Json& o) { o["task"]["payload"] = "x"; }, std::nullopt},
      {"payload array", [](Json& o) { o["task"]["payload"] = Json::array(); }, std::nullopt},
      {"task a string", [](Json& o) { o["task"] = "x"; }, "expected struct AdapterRequest"},
      {"record a number", [](Json& o) { o = 5; }, "expected struct ConnectorInvocation"},
      {"record null", [](Json& o) { o = nullptr; }, "expected struct ConnectorInvocation"},
  };
  for (const auto& c : cases) {
    Json o = invocation_object();
    c.edit(o);
    auto r = read_connector_invocation(o);
    if (!c.error_part) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().message.find(*c.error_part), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
}

TEST(ConnectorInvocationRead, ArrayForms) {
  const Json task_members = task_object();
  Json task = Json::array();
  for (const auto& member : task_members) task.push_back(member);
  task.insert(task.begin() + 7, nullptr);  // repair_feedback
  ASSERT_EQ(task.size(), 9u);
  Json arr = Json::array({task, "gpt-5.6-sol", nullptr, 30, 512, "v3", std::string(64, 'b')});
  auto r = read_connector_invocation(arr);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->protocol_version, "v3");
  EXPECT_FALSE(r->provider_idempotency_key);
  EXPECT_FALSE(r->task.repair_feedback);
  EXPECT_EQ(r->task.idempotency_key, "idem-key-1");

  Json six = arr;
  six.erase(six.size() - 1);
  auto r6 = read_connector_invocation(six);
  ASSERT_FALSE(r6.has_value());
  EXPECT_EQ(r6.error().message, "invalid length 6, expected struct ConnectorInvocation with 7 elements");

  Json eight = arr;
  eight.push_back(1);
  auto r8 = read_connector_invocation(eight);
  ASSERT_FALSE(r8.has_value());
  EXPECT_EQ(r8.error().message, "invalid length 8, expected fewer elements in array");

  Json short_task = arr;
  short_task[0].erase(8);
  auto rt = read_connector_invocation(short_task);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().message, "invalid length 8, expected struct AdapterRequest with 9 elements");
}

TEST(ConnectorInvocationWrite, DeclarationOrderAndForms) {
  Json o = invocation_object();
  o.erase("providerIdempotencyKey");
  auto r = read_connector_invocation(o);
  ASSERT_TRUE(r.has_value());
  auto text = write_connector_invocation(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"task":{"system_contract":"sys","payload":{"a":2,"b":1},"response_schema_name":"r",)"
            R"("response_schema":{"type":"object"},"max_output_tokens":512,"timeout_seconds":30.0,)"
            R"("decoding_parameters":{"tools":"disabled"},"repair_feedback":null,"idempotency_key":"idem-key-1"},)"
            R"("requiredModelRevision":"gpt-5.6-sol","providerIdempotencyKey":null,"timeoutSeconds":30.0,)"
            R"("maxOutputTokens":512,"protocolVersion":"v2","safetyIdentifier":")" +
                std::string(64, 'a') + R"("})");

  o["task"]["repair_feedback"] = Json::array();
  o["task"]["decoding_parameters"] = Json::object();
  o["task"]["system_contract"] = std::string("q\"\\/\b\t\n\f\r\x01\x1f\xc3\xa9");
  auto r2 = read_connector_invocation(o);
  ASSERT_TRUE(r2.has_value());
  auto text2 = write_connector_invocation(*r2);
  ASSERT_TRUE(text2);
  EXPECT_NE(text2->find(R"("repair_feedback":[])"), std::string::npos);
  EXPECT_NE(text2->find(R"("decoding_parameters":{})"), std::string::npos);
  EXPECT_NE(text2->find(R"("system_contract":"q\"\\/\b\t\n\f\r\u0001\u001f)"
                        "\xc3\xa9\""),
            std::string::npos)
      << *text2;
}

TEST(ProviderReplyRead, TextTable) {
  const std::string base =
      R"("input_tokens":1,"output_tokens":2,"served_provider_model_revision":null,"cost_known":false)";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string error_part;  // checked when not empty
  };
  const std::string deep126 = std::string(126, '[') + std::string(126, ']');
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const Case cases[] = {
      {"object", "{\"content\":{}," + base + "}", true, ""},
      {"line feed after", "{\"content\":{}," + base + "}\n", true, ""},
      {"white space around", " \t\r\n{\"content\":{}," + base + "} ", true, ""},
      {"second value after", "{\"content\":{}," + base + "}{}", false, "trailing characters"},
      {"byte after", "{\"content\":{}," + base + "}x", false, ""},
      {"missing cost_known", R"({"content":{},"input_tokens":1,"output_tokens":2})", false, "missing field `cost_known`"},
      {"input_tokens twice", "{\"content\":{}," + base + ",\"input_tokens\":3}", false, "duplicate field `input_tokens`"},
      {"content key twice keeps the last", "{\"content\":{\"a\":1,\"a\":2}," + base + "}", true, ""},
      {"escaped key", "{\"\\u0063ontent\":{}," + base + "}", true, ""},
      {"other letter case", "{\"Content\":{}," + base + "}", false, "unknown field `Content`"},
      {"content null", "{\"content\":null," + base + "}", true, ""},
      {"content string", "{\"content\":\"x\"," + base + "}", true, ""},
      {"content 126 deep", "{\"content\":" + deep126 + "," + base + "}", true, ""},
      {"content 127 deep", "{\"content\":" + deep127 + "," + base + "}", false, "recursion limit"},
      {"only white space", "  ", false, ""},
      {"a string", "\"x\"", false, "expected struct ProviderReply"},
      {"array of 8", R"([{},1,2,null,"m",true,1,"EUR"])", true, ""},
      {"array of 7", R"([{},1,2,null,"m",true,1])", false, "expected struct ProviderReply with 8 elements"},
      {"not JSON", "{content", false, ""},
  };
  for (const auto& c : cases) {
    auto r = read_provider_reply(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().message);
    if (!c.ok && !c.error_part.empty()) {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
  auto kept = read_provider_reply("{\"content\":{\"a\":1,\"a\":2}," + base + "}");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->content["a"], 2);
  auto no_currency = read_provider_reply("{\"content\":{}," + base + "}");
  ASSERT_TRUE(no_currency);
  EXPECT_FALSE(no_currency->currency);
}

TEST(ProviderReplyWrite, Forms) {
  auto r = read_provider_reply(
      R"({"currency":"EUR","estimated_customer_cost":1,"content":{"z":1,"a":[true]},"cost_known":true,)"
      R"("output_tokens":7,"input_tokens":3})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->estimated_customer_cost, 1.0);
  auto text = write_provider_reply(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"content":{"a":[true],"z":1},"input_tokens":3,"output_tokens":7,"served_provider_model_revision":null,)"
            R"("provider_reported_model_identifier":null,"cost_known":true,"estimated_customer_cost":1.0,"currency":"EUR"})");
  EXPECT_EQ(json::write_compact(provider_reply_to_value(*r)),
            R"({"content":{"a":[true],"z":1},"cost_known":true,"currency":"EUR","estimated_customer_cost":1.0,)"
            R"("input_tokens":3,"output_tokens":7,"provider_reported_model_identifier":null,)"
            R"("served_provider_model_revision":null})");

  ProviderReply inf = *r;
  inf.estimated_customer_cost = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(provider_reply_to_value(inf)["estimated_customer_cost"].is_null());

  EXPECT_FALSE(read_provider_reply_value(Json("x")).has_value());
  auto from_value = read_provider_reply_value(Json::parse(R"([{},1,2,null,null,false,null,null])"));
  EXPECT_TRUE(from_value.has_value());
}

TEST(SidecarFailureRead, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"only error_code", R"({"error_code":"connector_x"})", true},
      {"array with three nulls", R"(["connector_x",null,null,null])", true},
      {"array of the code alone", R"(["connector_x"])", false},
      {"all fields", R"({"error_code":"e","event_type":"t","tool_action_count":2,"filesystem_cleanup_failed":true})",
       true},
      {"cleanup null", R"({"error_code":"e","filesystem_cleanup_failed":null})", true},
      {"count negative", R"({"error_code":"e","tool_action_count":-1})", false},
      {"count float", R"({"error_code":"e","tool_action_count":1.0})", false},
      {"cleanup a string", R"({"error_code":"e","filesystem_cleanup_failed":"yes"})", false},
      {"error_code missing", R"({"event_type":"t"})", false},
      {"error_code twice", R"({"error_code":"a","error_code":"b"})", false},
      {"trailing", R"({"error_code":"e"} x)", false},
      {"invalid UTF-8 in text", "{\"error_code\":\"\xc3\x28\"}", false},
  };
  for (const auto& c : cases) {
    auto r = read_sidecar_failure(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().describe());
  }
  auto only = read_sidecar_failure(R"(["connector_x",null,null,null])");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->error_code, "connector_x");
  EXPECT_FALSE(only->event_type);
  EXPECT_FALSE(only->tool_action_count);
  EXPECT_FALSE(only->filesystem_cleanup_failed);
}

TEST(RecordReadError, TextFailuresCarryAPosition) {
  auto r = read_sidecar_failure("{\n  \"error_code\": ]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_NE(r.error().describe().find("line 2 column"), std::string::npos);
}

}  // namespace
}  // namespace norva::connectors
