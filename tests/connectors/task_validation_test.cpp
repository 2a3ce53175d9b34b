/*
 * Checks the connector invocation validator against small edits to a known-valid invocation. Each
 * table row starts from fixture::valid_invocation for "v2" or "v3" and applies one edit lambda.
 * The result is read back into a ConnectorInvocation and validated, and the row expects either
 * success or one exact error code. Helpers set the paired outer and task fields together, so a row
 * moves one limit without also causing a mismatch. Further tests cover a broken contract manifest,
 * the repair feedback limit function on its own, and sidecar encoding compared with the writer's
 * output.
 */
#include "connectors/task_validation.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "connectors/invocation_fixture.hpp"
#include "shell/contract_manifest.hpp"

namespace norva::connectors {
namespace {

using json::Json;
using fixture::repeat;

// One table row. The name labels failures, protocol picks the starting invocation, and edit
// mutates it before reading.
struct Case {
  const char* name;
  const char* protocol;
  std::function<void(Json&)> edit;
  const char* error;  // nullptr: passes
};

// Parses the edited JSON. Every row's edit must still read successfully, because the error codes
// under test come from validation. On a read failure it returns a default invocation, so the loop
// goes on after reporting.
ConnectorInvocation read(const Json& o) {
  auto r = read_connector_invocation(o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r.value_or(ConnectorInvocation{});
}

// Takes Json values so a row can mix integers and doubles. Rows show both timeouts must be equal,
// with 30 and 30.0 equal, and must lie above 0 and at most 600.
void set_timeouts(Json& o, Json outer, Json inner) {
  o["timeoutSeconds"] = std::move(outer);
  o["task"]["timeout_seconds"] = std::move(inner);
}
// Both token limits must be equal and lie between 1 and 100000.
void set_tokens(Json& o, std::uint64_t outer, std::uint64_t inner) {
  o["maxOutputTokens"] = outer;
  o["task"]["max_output_tokens"] = inner;
}
// Sets both keys to the same text so length rows don't trip the mismatch check. The rows give a
// minimum of 8 bytes and a maximum of 200 bytes: 100 two-byte characters pass and 101 fail.
void set_idempotency(Json& o, const std::string& key) {
  o["task"]["idempotency_key"] = key;
  o["providerIdempotencyKey"] = key;
}

// Pads the payload so that the compact invocation text is exactly `size` bytes.
void pad_to(Json& o, std::size_t size) {
  // Measures with an empty pad member already present, so its key and quotes are counted and each
  // added 'x' adds exactly one byte.
  o["task"]["payload"]["pad"] = "";
  auto text = write_connector_invocation(read(o));
  ASSERT_TRUE(text);
  // Guards the subtraction below from wrapping if the base text were already too long.
  ASSERT_LE(text->size(), size);
  o["task"]["payload"]["pad"] = std::string(size - text->size(), 'x');
}

TEST(ValidateConnectorInvocation, Table) {
  // The general code for a field outside its limits.
  constexpr const char* kInvalid = "connector_task_contract_invalid";
  const Case cases[] = {
      {"valid v2", "v2", [](Json&) {}, nullptr},
      {"valid v3", "v3", [](Json&) {}, nullptr},
      {"time-out 600", "v2", [](Json& o) { set_timeouts(o, 600, 600); }, nullptr},
      {"time-out 600.000001", "v2", [](Json& o) { set_timeouts(o, 600.000001, 600.000001); }, kInvalid},
      {"time-out 0", "v2", [](Json& o) { set_timeouts(o, 0, 0); }, kInvalid},
      {"time-out negative", "v2", [](Json& o) { set_timeouts(o, -1, -1); }, kInvalid},
      {"time-outs 30 and 30.0", "v2", [](Json& o) { set_timeouts(o, 30, 30.0); }, nullptr},
      {"time-outs 30 and 30.0000000001", "v2", [](Json& o) { set_timeouts(o, 30, 30.0000000001); }, kInvalid},
      {"tokens 100000", "v2", [](Json& o) { set_tokens(o, 100000, 100000); }, nullptr},
      {"tokens 100001", "v2", [](Json& o) { set_tokens(o, 100001, 100001); }, kInvalid},
      {"tokens 0", "v2", [](Json& o) { set_tokens(o, 0, 0); }, kInvalid},
      {"tokens 512 and 513", "v2", [](Json& o) { set_tokens(o, 512, 513); }, kInvalid},
      {"system contract 24000 two-byte characters", "v2",
       [](Json& o) { o["task"]["system_contract"] = repeat("\xc3\xa9", 24000); }, nullptr},
      {"system contract 24001 characters", "v2",
       [](Json& o) { o["task"]["system_contract"] = std::string(24001, 's'); }, kInvalid},
      {"system contract empty", "v2", [](Json& o) { o["task"]["system_contract"] = ""; }, kInvalid},
      {"schema name empty", "v2", [](Json& o) { o["task"]["response_schema_name"] = ""; }, nullptr},
      {"schema name 100 two-byte characters", "v2",
       [](Json& o) { o["task"]["response_schema_name"] = repeat("\xc3\xa9", 100); }, nullptr},
      {"schema name 101 characters", "v2",
       [](Json& o) { o["task"]["response_schema_name"] = std::string(101, 'n'); }, kInvalid},
      {"idempotency key 7 bytes", "v2", [](Json& o) { set_idempotency(o, "1234567"); }, kInvalid},
      {"idempotency key 8 bytes", "v2", [](Json& o) { set_idempotency(o, "12345678"); }, nullptr},
      {"idempotency key 200 bytes", "v2", [](Json& o) { set_idempotency(o, std::string(200, 'k')); }, nullptr},
      {"idempotency key 100 two-byte characters", "v2", [](Json& o) { set_idempotency(o, repeat("\xc3\xa9", 100)); },
       nullptr},
      {"idempotency key 101 two-byte characters", "v2", [](Json& o) { set_idempotency(o, repeat("\xc3\xa9", 101)); },
       kInvalid},
      {"safety identifier with an upper-case letter", "v2",
       [](Json& o) { o["safetyIdentifier"] = "0123456789Abcdef0123456789abcdef0123456789abcdef0123456789abcdef"; },
       kInvalid},
      {"safety identifier 63 bytes", "v2", [](Json& o) { o["safetyIdentifier"] = std::string(63, 'a'); }, kInvalid},
      {"payload an array", "v2", [](Json& o) { o["task"]["payload"] = Json::array(); }, kInvalid},
      {"response schema null", "v2", [](Json& o) { o["task"]["response_schema"] = nullptr; }, kInvalid},
      {"model outside the catalogue", "v2", [](Json& o) { o["requiredModelRevision"] = "gpt-4o"; }, kInvalid},
      {"protocol v1", "v2", [](Json& o) { o["protocolVersion"] = "v1"; }, kInvalid},
      {"protocol with a blank", "v2", [](Json& o) { o["protocolVersion"] = "v2 "; }, kInvalid},
      {"v2 with a further decoding member", "v2",
       [](Json& o) { o["task"]["decoding_parameters"]["temperature"] = 0.2; }, nullptr},
      {"v2 with 200000 further decoding members", "v2",
       [](Json& o) {
         // "v2" accepts any number of extra decoding members, here 200000 besides "tools".
         std::string text = R"({"tools":"disabled")";
         for (int i = 0; i < 200'000; ++i) text += ",\"m" + std::to_string(i) + "\":0";
         o["task"]["decoding_parameters"] = json::read_strict(text + "}").value();
       },
       nullptr},
      {"v2 without tools", "v2", [](Json& o) { o["task"]["decoding_parameters"].erase("tools"); },
       "connector_tools_not_disabled"},
      {"v3 without tools, before the v3 rules", "v3",
       [](Json& o) {
         // Removing "tools" and also setting an effort that "v3" refuses still yields the tools
         // error, so the tools check runs before the "v3" rules.
         o["task"]["decoding_parameters"].erase("tools");
         o["task"]["decoding_parameters"]["reasoning_effort"] = "minimal";
       },
       "connector_tools_not_disabled"},
      {"tools in capitals", "v2", [](Json& o) { o["task"]["decoding_parameters"]["tools"] = "Disabled"; },
       "connector_tools_not_disabled"},
      {"tools null", "v2", [](Json& o) { o["task"]["decoding_parameters"]["tools"] = nullptr; },
       "connector_tools_not_disabled"},
      {"tools false", "v2", [](Json& o) { o["task"]["decoding_parameters"]["tools"] = false; },
       "connector_tools_not_disabled"},
      {"v3 high", "v3", [](Json& o) { o["task"]["decoding_parameters"]["reasoning_effort"] = "high"; }, nullptr},
      {"v3 with a fourth member", "v3", [](Json& o) { o["task"]["decoding_parameters"]["temperature"] = 0; },
       "connector_decoding_parameters_unsupported"},
      {"v3 without prompt_cache_mode", "v3", [](Json& o) { o["task"]["decoding_parameters"].erase("prompt_cache_mode"); },
       "connector_decoding_parameters_unsupported"},
      {"v3 effort minimal", "v3", [](Json& o) { o["task"]["decoding_parameters"]["reasoning_effort"] = "minimal"; },
       "connector_reasoning_effort_unsupported"},
      {"v3 effort null", "v3", [](Json& o) { o["task"]["decoding_parameters"]["reasoning_effort"] = nullptr; },
       "connector_reasoning_effort_unsupported"},
      {"v3 cache enabled", "v3", [](Json& o) { o["task"]["decoding_parameters"]["prompt_cache_mode"] = "enabled"; },
       "connector_prompt_cache_mode_unsupported"},
      {"v2 effort extreme is not checked here", "v2",
       [](Json& o) { o["task"]["decoding_parameters"]["reasoning_effort"] = "extreme"; }, nullptr},
      {"repair 10 items of 200 characters", "v2",
       [](Json& o) { o["task"]["repair_feedback"] = Json(std::vector<std::string>(10, repeat("\xc3\xa9", 200))); },
       nullptr},
      {"repair 11 items", "v2",
       [](Json& o) { o["task"]["repair_feedback"] = Json(std::vector<std::string>(11, "e")); }, kInvalid},
      {"repair item of 201 characters", "v2",
       [](Json& o) { o["task"]["repair_feedback"] = Json(std::vector<std::string>{"ok", std::string(201, 'e')}); },
       kInvalid},
      {"repair empty", "v2", [](Json& o) { o["task"]["repair_feedback"] = Json::array(); }, nullptr},
      {"provider key null", "v2", [](Json& o) { o["providerIdempotencyKey"] = nullptr; }, nullptr},
      {"provider key absent", "v2", [](Json& o) { o.erase("providerIdempotencyKey"); }, nullptr},
      {"provider key differs in letter case", "v2",
       [](Json& o) { o["providerIdempotencyKey"] = "Turn-0001-idempotency"; }, "connector_idempotency_mismatch"},
      {"exactly 4194304 bytes", "v2", [](Json& o) { pad_to(o, 4'194'304); }, nullptr},
      {"4194305 bytes", "v2", [](Json& o) { pad_to(o, 4'194'305); }, "connector_task_too_large"},
      {"4194305 bytes and a wrong protocol", "v2",
       [](Json& o) {
         // An oversized invocation with a wrong protocol reports connector_task_too_large, so the
         // size check comes before the protocol check.
         o["protocolVersion"] = "v9";
         pad_to(o, 4'194'305);
       },
       "connector_task_too_large"},
  };
  // The rows also show how length is counted. A system contract of 24000 two-byte characters
  // passes while 24001 one-byte ones fail, so that limit counts characters, not bytes. "v3"
  // decoding parameters must be exactly tools, reasoning_effort and prompt_cache_mode.
  for (const auto& c : cases) {
    Json o = fixture::valid_invocation(c.protocol);
    c.edit(o);
    auto inv = read(o);
    auto r = validate_connector_invocation(inv);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().str());
    } else {
      // ASSERT, not EXPECT, because r.error() below must not be reached when the result holds a
      // value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// A manifest of "{}" fails every invocation with connector_contract_manifest_invalid.
TEST(ValidateConnectorInvocation, FailedManifestFailsEveryInvocation) {
  shell::reset_contract_manifest_for_testing(std::string("{}"));
  auto r = validate_connector_invocation(read(fixture::valid_invocation()));
  // Restored before asserting, so later tests get the normal manifest even if this one fails.
  shell::reset_contract_manifest_for_testing(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connector_contract_manifest_invalid");
}

// With these calls the first argument caps the item count and the second caps characters per item.
// "ééé" is 3 characters but 6 bytes, so a cap of 3 passes and a cap of 2 fails. An empty list
// never exceeds, even with zero caps.
TEST(RepairFeedbackLimits, CountFirstThenItems) {
  const std::vector<std::string> two{"ab", "\xc3\xa9\xc3\xa9\xc3\xa9"};
  EXPECT_FALSE(repair_feedback_exceeds_limits(2, 3, two));
  EXPECT_TRUE(repair_feedback_exceeds_limits(1, 3, two));
  EXPECT_TRUE(repair_feedback_exceeds_limits(2, 2, two));
  EXPECT_FALSE(repair_feedback_exceeds_limits(0, 0, {}));
}

// The sidecar bytes match write_connector_invocation exactly and end at the closing brace.
// Encoding also validates, so protocol "v4" is refused.
TEST(EncodeSidecarInvocation, SameBytesAsTheWriterWithoutLineEnd) {
  auto inv = read(fixture::valid_invocation("v3"));
  auto bytes = encode_sidecar_invocation(inv);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, *write_connector_invocation(inv));
  EXPECT_EQ(bytes->back(), '}');

  Json bad = fixture::valid_invocation();
  bad["protocolVersion"] = "v4";
  auto refused = encode_sidecar_invocation(read(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "connector_task_contract_invalid");
}

}  // namespace
}  // namespace norva::connectors
