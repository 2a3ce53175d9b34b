// The turn contract: one table of turns that each break one or two rules; where two
// rules break, the expected code pins which one is checked first.
#include "customer_journal/turn_contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "customer_journal/json_values.hpp"
#include "customer_journal/turn_fixture.hpp"
#include "shell/contract_manifest.hpp"

namespace norva::customer {
namespace {

using fixture::tool;
using fixture::valid_turn;

// Maps a status to "ok" or its error code, the form the table's expected values use.
std::string code_of(const Status& s) { return s ? "ok" : s.error().str(); }

constexpr const char* kInvalid = "connector_turn_contract_invalid";

// One table row: bend edits a copy of the valid turn, and expected is the code for validating that
// turn under kind.
struct Case {
  const char* name;
  std::function<void(Json&)> bend;
  const char* expected;
  const char* kind = "openai_api";
};

// Concatenates n copies of unit. With a two-byte UTF-8 unit, this makes strings whose byte length
// is twice their character count.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The table is built on the first call and kept for the rest of the process.
const std::vector<Case>& cases() {
  // The kind is checked before the turn: an upper-case kind, a trailing blank or fake_local each
  // give runtime_unavailable, even when the turn is the number 5.
  static const std::vector<Case> table = {
      {"valid research owner", [](Json&) {}, "ok"},
      {"valid intake", [](Json& t) { t = fixture::intake_turn(); }, "ok"},
      {"valid codex kind", [](Json&) {}, "ok", "codex_subscription"},
      {"kind in upper case", [](Json&) {}, "connector_interactive_runtime_unavailable", "OPENAI_API"},
      {"kind with a trailing blank, broken turn too", [](Json& t) { t = 5; },
       "connector_interactive_runtime_unavailable", "openai_api "},
      {"kind fake_local", [](Json&) {}, "connector_interactive_runtime_unavailable", "fake_local"},
      {"turn not an object", [](Json& t) { t = Json::array(); }, kInvalid},
      {"member missing", [](Json& t) { t.erase("case_id"); }, kInvalid},
      {"23rd member", [](Json& t) { t["extra"] = 1; }, kInvalid},
      {"wrong contract version", [](Json& t) { t["contract_version"] = "norva-customer-responses-turn-v2"; }, kInvalid},
      {"wrong funding source", [](Json& t) { t["funding_source"] = "service_managed"; }, kInvalid},
      {"upper-case and all-zero UUIDs",
       [](Json& t) {
         // Upper-case hex and the all-zero UUID both pass. The rows that follow refuse braces,
         // missing or moved hyphens, and a non-hex letter.
         t["tenant_id"] = "ABCDEFAB-1111-4111-8111-111111111111";
         // In the rows below, the idempotency key limit counts characters, not bytes: 200 two-byte
         // characters pass while 201 ASCII characters fail. A line feed or DEL gives
         // idempotency_invalid, a tab is allowed, and length is checked before those characters.
         t["user_id"] = "00000000-0000-0000-0000-000000000000";
       },
       "ok"},
      {"UUID in braces", [](Json& t) { t["device_id"] = "{33333333-3333-4333-8333-333333333333}"; }, kInvalid},
      {"UUID without hyphens", [](Json& t) { t["case_id"] = "55555555555545558555555555555555"; }, kInvalid},
      {"UUID with a hyphen moved", [](Json& t) { t["invocation_id"] = "7777777-70000-4000-8000-000000000001"; },
       kInvalid},
      {"UUID with a g", [](Json& t) { t["execution_session_id"] = "g4444444-4444-4444-8444-444444444444"; }, kInvalid},
      {"empty profile id", [](Json& t) { t["profile_id"] = ""; }, kInvalid},
      {"idempotency key of 201 characters", [](Json& t) { t["idempotency_key"] = std::string(201, 'k'); }, kInvalid},
      {"idempotency key of 200 two-byte characters", [](Json& t) { t["idempotency_key"] = repeat("\xc3\xa9", 200); },
       "ok"},
      {"idempotency key with a line feed", [](Json& t) { t["idempotency_key"] = "abcd\nefghi"; },
       "connector_idempotency_invalid"},
      {"idempotency key with DEL", [](Json& t) { t["idempotency_key"] = "abc\x7f"; }, "connector_idempotency_invalid"},
      {"idempotency key with a tab", [](Json& t) { t["idempotency_key"] = "abc\tdef"; }, "ok"},
      {"201-character key with a line feed: length first",
       [](Json& t) { t["idempotency_key"] = std::string(200, 'k') + "\n"; }, kInvalid},
      {"prompt checksum in upper case", [](Json& t) { t["prompt_checksum_sha256"] = std::string(64, 'A'); }, kInvalid},
      {"input checksum of 63 characters", [](Json& t) { t["input_checksum_sha256"] = std::string(63, 'a'); }, kInvalid},
      {"timeout 600", [](Json& t) { t["timeout_seconds"] = 600; }, "ok"},
      {"timeout 600.0", [](Json& t) { t["timeout_seconds"] = 600.0; }, "ok"},
      {"timeout 600.5", [](Json& t) { t["timeout_seconds"] = 600.5; }, kInvalid},
      {"timeout 0", [](Json& t) { t["timeout_seconds"] = 0; }, kInvalid},
      {"timeout -1", [](Json& t) { t["timeout_seconds"] = -1; }, kInvalid},
      {"timeout null", [](Json& t) { t["timeout_seconds"] = nullptr; }, kInvalid},
      {"timeout as a string", [](Json& t) { t["timeout_seconds"] = "600"; }, kInvalid},
      {"max input tokens 2,000,000", [](Json& t) { t["max_input_tokens"] = 2000000; }, "ok"},
      {"max input tokens 2,000,001", [](Json& t) { t["max_input_tokens"] = 2000001; }, kInvalid},
      {"max input tokens 0", [](Json& t) { t["max_input_tokens"] = 0; }, kInvalid},
      {"max input tokens 1.0", [](Json& t) { t["max_input_tokens"] = 1.0; }, kInvalid},
      {"model not in the catalogue and role unknown",
       [](Json& t) {
         // A model outside the catalogue is reported ahead of the unknown role.
         t["requested_model_identifier"] = "gpt-4o";
         // In the rows above, timeout accepts the integral float 600.0 while max_input_tokens
         // refuses 1.0, so the two fields treat floats differently.
         t["body"]["model"] = "gpt-4o";
         t["role"] = "auditor";
       },
       "connector_model_not_reviewed"},
      {"role unknown", [](Json& t) { t["role"] = "auditor"; }, kInvalid},
      {"body with a 14th member", [](Json& t) { t["body"]["temperature"] = 1; }, kInvalid},
      {"body.model differs and prompt mismatch",
       [](Json& t) {
         // A body.model that differs from the requested model is contract-invalid, and that is
         // reported ahead of the prompt checksum mismatch.
         t["body"]["model"] = "gpt-6-astra";
         t["prompt_checksum_sha256"] = std::string(64, 'c');
       },
       kInvalid},
      {"prompt mismatch and empty input",
       [](Json& t) {
         // With a wrong prompt checksum and an empty input, the prompt mismatch is the code
         // reported.
         t["prompt_checksum_sha256"] = std::string(64, 'c');
         t["body"]["input"] = Json::array();
       },
       "connector_turn_prompt_mismatch"},
      {"store true", [](Json& t) { t["body"]["store"] = true; }, kInvalid},
      {"tool choice none", [](Json& t) { t["body"]["tool_choice"] = "none"; }, kInvalid},
      {"include empty", [](Json& t) { t["body"]["include"] = Json::array(); }, kInvalid},
      {"include of two entries", [](Json& t) { t["body"]["include"].push_back("reasoning.encrypted_content"); },
       kInvalid},
      {"parallel tool calls null", [](Json& t) { t["body"]["parallel_tool_calls"] = nullptr; }, kInvalid},
      {"effort of another role", [](Json& t) { t["body"]["reasoning"]["effort"] = "xhigh"; }, kInvalid},
      {"reasoning with a summary", [](Json& t) { t["body"]["reasoning"]["summary"] = "auto"; }, kInvalid},
      {"empty instructions", [](Json& t) { fixture::set_instructions(t, ""); }, kInvalid},
      {"instructions of 100,000 two-byte characters",
       [](Json& t) { fixture::set_instructions(t, repeat("\xc3\xa9", 100000)); }, "ok"},
      {"instructions of 100,001 characters", [](Json& t) { fixture::set_instructions(t, std::string(100001, 'i')); },
       kInvalid},
      {"input of 10,001 entries", [](Json& t) { t["body"]["input"] = Json(std::vector<Json>(10001, Json::object())); },
       kInvalid},
      {"input of 10,000 entries", [](Json& t) { t["body"]["input"] = Json(std::vector<Json>(10000, Json::object())); },
       "ok"},
      {"input entry that is an array", [](Json& t) { t["body"]["input"].push_back(Json::array()); }, kInvalid},
      {"max output tokens 200,000", [](Json& t) { t["body"]["max_output_tokens"] = 200000; }, "ok"},
      {"max output tokens 200,001", [](Json& t) { t["body"]["max_output_tokens"] = 200001; }, kInvalid},
      {"safety identifier of 501 characters", [](Json& t) { t["body"]["safety_identifier"] = std::string(501, 's'); },
       kInvalid},
      {"metadata value that is a number", [](Json& t) { t["body"]["metadata"]["n"] = 1; }, kInvalid},
      {"metadata further string member", [](Json& t) { t["body"]["metadata"]["trace"] = "x"; }, "ok"},
      {"metadata invocation id in upper case",
       [](Json& t) { t["body"]["metadata"]["norva_invocation_id"] = "77777777-0000-4000-8000-00000000000A"; },
       kInvalid},
      {"metadata without the invocation id", [](Json& t) { t["body"]["metadata"].erase("norva_invocation_id"); },
       kInvalid},
      {"metadata role differs", [](Json& t) { t["body"]["metadata"]["norva_role"] = "preparer"; }, kInvalid},
      {"format not strict", [](Json& t) { t["body"]["text"]["format"]["strict"] = false; }, kInvalid},
      {"format name of 101 characters", [](Json& t) { t["body"]["text"]["format"]["name"] = std::string(101, 'n'); },
       kInvalid},
      {"schema that is an array", [](Json& t) { t["body"]["text"]["format"]["schema"] = Json::array(); }, kInvalid},
      {"33 tools", [](Json& t) { t["body"]["tools"] = Json(std::vector<Json>(33, tool("search_corpus"))); }, kInvalid},
      {"owner with all 13 tools",
       [](Json& t) {
         // In earlier rows, instructions are limited by characters (100,000 two-byte characters
         // pass, 100,001 ASCII characters fail) and input by entries (10,000 pass, 10,001 fail).
         // Metadata takes further string members but no numbers.
         Json tools = Json::array();
         for (auto name : {"search_corpus", "open_passages", "open_provision", "get_adjacent_passages",
                           "list_document_structure", "find_in_document", "get_document_metadata", "calculate_decimal",
                           "commission_preparer", "commission_reviewer", "commission_preparer_revision",
                           "commission_reviewer_recheck", "await_delegation"}) {
           tools.push_back(tool(name));
         }
         // All 13 tool names together are accepted for the research owner, while 33 copies of one
         // tool are refused.
         t["body"]["tools"] = tools;
       },
       "ok"},
      {"reviewer offering await_delegation",
       [](Json& t) {
         // Changing the role also needs the matching effort and metadata role: xhigh for a
         // reviewer, medium for a preparer. Rows above refuse a mismatch in either.
         t["role"] = "reviewer";
         t["body"]["reasoning"]["effort"] = "xhigh";
         t["body"]["metadata"]["norva_role"] = "reviewer";
         // A reviewer may not offer await_delegation.
         t["body"]["tools"].push_back(tool("await_delegation"));
       },
       kInvalid},
      {"reviewer offering commission_reviewer",
       [](Json& t) {
         t["role"] = "reviewer";
         t["body"]["reasoning"]["effort"] = "xhigh";
         t["body"]["metadata"]["norva_role"] = "reviewer";
         // A reviewer may not offer commission_reviewer either, even as its only tool.
         t["body"]["tools"] = Json::array({tool("commission_reviewer")});
       },
       kInvalid},
      {"preparer with lookup tools",
       [](Json& t) {
         t["role"] = "preparer";
         t["body"]["reasoning"]["effort"] = "medium";
         t["body"]["metadata"]["norva_role"] = "preparer";
         // A preparer may add calculate_decimal.
         t["body"]["tools"].push_back(tool("calculate_decimal"));
       },
       "ok"},
      {"unknown tool name", [](Json& t) { t["body"]["tools"] = Json::array({tool("run_shell")}); }, kInvalid},
      {"empty tool description", [](Json& t) { t["body"]["tools"][0]["description"] = ""; }, "ok"},
      {"tool without a description", [](Json& t) { t["body"]["tools"][0].erase("description"); }, kInvalid},
      {"research with a null run id", [](Json& t) { t["run_id"] = nullptr; }, kInvalid},
      {"intake with a preparer",
       [](Json& t) {
         // Intake turns accept neither a preparer role nor a run id, while a research turn is
         // refused with a null run id.
         t = fixture::intake_turn();
         t["role"] = "preparer";
         t["body"]["reasoning"]["effort"] = "medium";
         t["body"]["metadata"]["norva_role"] = "preparer";
       },
       kInvalid},
      {"intake with a run id",
       [](Json& t) {
         t = fixture::intake_turn();
         t["run_id"] = "66666666-6666-4666-8666-666666666666";
       },
       kInvalid},
      {"intake with one tool",
       [](Json& t) {
         // Intake refuses even a single tool. For other turns, an empty tool description passes
         // but a missing one does not.
         t = fixture::intake_turn();
         t["body"]["tools"].push_back(tool("search_corpus"));
       },
       kInvalid},
      {"phase unknown", [](Json& t) { t["phase"] = "review"; }, kInvalid},
  };
  return table;
}

// Each row starts from a fresh valid turn and is validated under its own kind.
TEST(TurnContract, Table) {
  for (const auto& c : cases()) {
    Json turn = valid_turn();
    c.bend(turn);
    EXPECT_EQ(code_of(validate_customer_turn(c.kind, turn)), c.expected) << c.name;
  }
}

// Pads the first input entry so that the turn's compact form has exactly `size` bytes.
Json turn_of_compact_size(std::size_t size) {
  Json turn = valid_turn();
  // The pad is empty first, so base measures everything except the pad's characters. Each 'p' then
  // adds one byte, which makes the size exact; size must be at least base.
  turn["body"]["input"][0]["pad"] = "";
  const std::size_t base = compact_json(turn)->size();
  turn["body"]["input"][0]["pad"] = std::string(size - base, 'p');
  return turn;
}

TEST(TurnContract, CompactSizeBound) {
  Json at_bound = turn_of_compact_size(kMaxTurnCompactBytes);
  // At the bound the compact form is 4,193,280 bytes and passes; one byte more is refused.
  ASSERT_EQ(compact_json(at_bound)->size(), 4'193'280u);
  EXPECT_EQ(code_of(validate_turn_contract(at_bound)), "ok");
  Json over = turn_of_compact_size(kMaxTurnCompactBytes + 1);
  ASSERT_EQ(compact_json(over)->size(), 4'193'281u);
  EXPECT_EQ(code_of(validate_turn_contract(over)), kInvalid);
  // The size rule comes before the identity rules.
  over["tenant_id"] = "not-a-uuid";
  EXPECT_EQ(code_of(validate_turn_contract(over)), kInvalid);
}

TEST(TurnContract, BrokenManifestMakesEveryModelUnreviewed) {
  // An empty manifest leaves no reviewed model, so a valid turn gives model_not_reviewed. A turn
  // with an empty profile id still reports contract-invalid, which takes precedence.
  shell::reset_contract_manifest_for_testing(std::string("{}"));
  EXPECT_EQ(code_of(validate_turn_contract(valid_turn())), "connector_model_not_reviewed");
  Json broken = valid_turn();
  broken["profile_id"] = "";
  EXPECT_EQ(code_of(validate_turn_contract(broken)), kInvalid);
  // Passing nullopt restores the default manifest, so later tests in the process do not see every
  // model as unreviewed.
  shell::reset_contract_manifest_for_testing(std::nullopt);
  EXPECT_EQ(code_of(validate_turn_contract(valid_turn())), "ok");
}

// Strict parsing keeps integer literals as integers. 1000 passes as max_output_tokens, while
// 1000.0, 1e3 and a value one past the largest 64-bit unsigned integer are refused.
TEST(TurnContract, IntegersAndFloatsStayApart) {
  struct Row {
    const char* text;
    bool integer_literal;
  };
  for (auto [text, integer_literal] :
       {Row{"1000", true}, Row{"1000.0", false}, Row{"1e3", false}, Row{"18446744073709551616", false}}) {
    Json turn = valid_turn();
    turn["body"]["max_output_tokens"] = *json::read_strict(text);
    EXPECT_EQ(code_of(validate_turn_contract(turn)), integer_literal ? "ok" : kInvalid) << text;
  }
}

}  // namespace
}  // namespace norva::customer
