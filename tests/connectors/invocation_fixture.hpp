/*
 * Builds, as a JSON object, the baseline invocation the connector tests edit, plus a helper that
 * repeats a string.
 */
#pragma once
// A connector invocation that passes every contract rule with the embedded manifest,
// as the web UI would send it; tests change one thing at a time.
#include <string>

#include "platform/json.hpp"

namespace norva::connectors::fixture {

inline constexpr const char* kModel = "gpt-5.6-sol";
// Used both as the task's idempotency key and as providerIdempotencyKey; the TLS tests expect it
// in the idempotency-key header.
inline constexpr const char* kIdempotencyKey = "turn-0001-idempotency";

// Only the exact text "v3" selects the v3 decoding parameters. Any other value gets the v2 shape,
// while protocolVersion still carries the text given. The timeout and token limit appear both in
// the task and at the top level, with the same values.
inline json::Json valid_invocation(const char* protocol = "v2") {
  json::Json task = json::Json::object();
  task["system_contract"] = "You answer Maltese VAT questions.";
  task["payload"] = json::Json::parse(R"({"question":"rate?","case":{"id":"c1"}})");
  task["response_schema_name"] = "vat_answer";
  task["response_schema"] =
      json::Json::parse(R"({"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"]})");
  task["max_output_tokens"] = 512;
  task["timeout_seconds"] = 30;
  if (std::string(protocol) == "v3") {
    task["decoding_parameters"] =
        json::Json::parse(R"({"tools":"disabled","reasoning_effort":"medium","prompt_cache_mode":"disabled"})");
  } else {
    task["decoding_parameters"] = json::Json::parse(R"({"tools":"disabled"})");
  }
  task["idempotency_key"] = kIdempotencyKey;
  json::Json o = json::Json::object();
  o["task"] = std::move(task);
  o["requiredModelRevision"] = kModel;
  o["providerIdempotencyKey"] = kIdempotencyKey;
  o["timeoutSeconds"] = 30;
  o["maxOutputTokens"] = 512;
  o["protocolVersion"] = protocol;
  o["safetyIdentifier"] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  return o;
}

// Concatenates unit n times; for example, ("ab", 3) gives "ababab", and n of zero gives an empty
// string.
inline std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace norva::connectors::fixture
