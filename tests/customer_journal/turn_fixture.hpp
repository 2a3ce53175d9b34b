/*
 * Builds JSON customer turns for tests. valid_turn fills every top-level field with fixed
 * identifiers, derives the invocation id and idempotency key from n, and assembles the request
 * body, which offers one tool built by tool. It then calls set_instructions, which writes the
 * instructions and their SHA-256 checksum together so the two agree. intake_turn starts from
 * valid_turn and changes only the phase, the run and the tools.
 */
#pragma once
// A customer turn that passes every rule of the contract, and helpers to bend it.
#include <cstdio>
#include <string>

#include "platform/digest.hpp"
#include "platform/json.hpp"

namespace norva::customer::fixture {

using json::Json;

inline Json tool(const std::string& name) {
  // The name is spliced into the JSON text as is, so it should hold no quote or backslash. The
  // description, parameters and strictness are the same for every tool.
  return Json::parse(R"({"type":"function","name":")" + name +
                     R"(","description":"Looks things up.","parameters":{"type":"object"},"strict":true})");
}

// Writes the instructions and their checksum in one step; assigning body.instructions alone would
// leave the checksum describing the old text.
inline void set_instructions(Json& turn, const std::string& text) {
  turn["body"]["instructions"] = text;
  turn["prompt_checksum_sha256"] = digest::sha256_hex(text);
}

// `n` names the invocation (and its idempotency key), so turns of different n are
// different journal entries of one scope.
inline Json valid_turn(int n = 1) {
  char invocation[40];
  // %012d pads n to twelve digits: n = 5 gives 77777777-0000-4000-8000-000000000005, which is 36
  // characters, well inside the 40-byte buffer.
  std::snprintf(invocation, sizeof invocation, "77777777-0000-4000-8000-%012d", n);
  Json turn = Json::object();
  turn["contract_version"] = "norva-customer-responses-turn-v1";
  turn["workflow_contract"] = "agentic-memo-max-owner-v2";
  turn["tenant_id"] = "11111111-1111-4111-8111-111111111111";
  turn["user_id"] = "22222222-2222-4222-8222-222222222222";
  turn["device_id"] = "33333333-3333-4333-8333-333333333333";
  turn["execution_session_id"] = "44444444-4444-4444-8444-444444444444";
  turn["case_id"] = "55555555-5555-4555-8555-555555555555";
  turn["run_id"] = "66666666-6666-4666-8666-666666666666";
  turn["invocation_id"] = invocation;
  turn["role"] = "owner";
  turn["phase"] = "research";
  turn["profile_id"] = "vat-memo";
  turn["profile_version"] = "2026.1";
  // Overwritten by set_instructions at the end, once the body exists.
  turn["prompt_checksum_sha256"] = "";
  turn["input_checksum_sha256"] = std::string(64, 'a');
  turn["output_schema_checksum_sha256"] = std::string(64, 'b');
  turn["requested_model_identifier"] = "gpt-5.6-sol";
  turn["funding_source"] = "customer_managed";
  turn["idempotency_key"] = "turn-" + std::string(invocation);
  turn["timeout_seconds"] = 30;
  turn["max_input_tokens"] = 100000;
  Json body = Json::object();
  body["model"] = "gpt-5.6-sol";
  body["instructions"] = "";
  body["input"] = Json::parse(R"([{"role":"user","content":"Is a sale of a used car exempt?"}])");
  body["store"] = false;
  body["reasoning"] = Json{{"effort", "max"}};
  body["include"] = Json::array({"reasoning.encrypted_content"});
  body["tools"] = Json::array({tool("search_corpus")});
  body["tool_choice"] = "auto";
  body["parallel_tool_calls"] = false;
  body["max_output_tokens"] = 1000;
  body["text"] =
      Json::parse(R"({"format":{"type":"json_schema","name":"memo","schema":{"type":"object"},"strict":true}})");
  body["safety_identifier"] = "user-7f3a";
  body["metadata"] = Json{{"norva_invocation_id", invocation}, {"norva_role", "owner"}};
  turn["body"] = std::move(body);
  set_instructions(turn, "Answer the Maltese VAT question.");
  return turn;
}

// The same turn in the intake phase.
inline Json intake_turn(int n = 1) {
  Json turn = valid_turn(n);
  turn["phase"] = "intake";
  turn["run_id"] = nullptr;
  turn["body"]["tools"] = Json::array();
  return turn;
}

}  // namespace norva::customer::fixture
