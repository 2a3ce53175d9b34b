/*
 * Checks a connector invocation against the contract manifest and fixed limits before it is
 * encoded for the sidecar. validate_connector_invocation loads the manifest, bounds the compact
 * text size and runs the field rules. It then checks the decoding parameters, the repair feedback
 * and the idempotency key, and returns the first failing code. encode_sidecar_invocation validates
 * and then writes the same invocation again, so its bytes come only from an invocation that
 * passed.
 */
#include "connectors/task_validation.hpp"

#include <cmath>

#include "shell/contract_manifest.hpp"

namespace norva::connectors {
namespace {

constexpr std::string_view kContractInvalid = "connector_task_contract_invalid";
constexpr std::uint64_t kMaxOutputTokens = 100'000;
constexpr double kMaxTimeoutSeconds = 600.0;
// The two time-outs may differ by at most the double's machine epsilon (2^-52).
constexpr double kTimeoutAgreement = 2.220446049250313e-16;
constexpr std::size_t kMaxSchemaNameChars = 100;
constexpr std::size_t kMinIdempotencyBytes = 8;
constexpr std::size_t kMaxIdempotencyBytes = 200;
constexpr std::size_t kSafetyIdentifierBytes = 64;

bool is_lower_hex_64(std::string_view s) {
  if (s.size() != kSafetyIdentifierBytes) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_string_value(const DecodingParameters& params, std::string_view key, std::string_view value) {
  auto it = params.find(std::string(key));
  // True only for a present member that is a JSON string equal to value. A missing key, a boolean
  // or a number gives false, so tools set to false fails the tools check.
  return it != params.end() && it->second.is_string() && it->second.get_ref<const std::string&>() == value;
}

bool contract_rules_hold(const ConnectorInvocation& inv, const shell::ContractManifest& manifest) {
  const AdapterRequest& task = inv.task;
  if (!shell::is_catalogue_model(inv.required_model_revision)) return false;
  if (inv.protocol_version != "v2" && inv.protocol_version != "v3") return false;
  // The token cap and the time-out are each carried by both the task and the invocation. Both
  // copies must agree before either one is range-checked.
  if (task.max_output_tokens != inv.max_output_tokens) return false;
  // NaN cannot be read from JSON, but a NaN must never slip through a comparison.
  if (!(std::fabs(task.timeout_seconds - inv.timeout_seconds) <= kTimeoutAgreement)) return false;
  if (task.max_output_tokens < 1 || task.max_output_tokens > kMaxOutputTokens) return false;
  if (!(inv.timeout_seconds > 0.0 && inv.timeout_seconds <= kMaxTimeoutSeconds)) return false;
  // These limits count characters, not bytes. A two-byte é counts once against
  // system_contract_max_length.
  if (task.system_contract.empty() || utf8_char_count(task.system_contract) > manifest.system_contract_max_length) {
    return false;
  }
  if (utf8_char_count(task.response_schema_name) > kMaxSchemaNameChars) return false;
  if (task.idempotency_key.size() < kMinIdempotencyBytes || task.idempotency_key.size() > kMaxIdempotencyBytes) {
    return false;
  }
  if (!task.payload.is_object() || !task.response_schema.is_object()) return false;
  if (!is_lower_hex_64(inv.safety_identifier)) return false;
  return true;
}

}  // namespace

// Counts every byte that is not a continuation byte (10xxxxxx). For example, C3 A9 counts as 1 and
// "ab" counts as 2.
std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool repair_feedback_exceeds_limits(std::uint64_t max_items, std::uint64_t max_item_chars,
                                    std::span<const std::string> items) {
  if (items.size() > max_items) return true;
  for (const auto& item : items) {
    if (utf8_char_count(item) > max_item_chars) return true;
  }
  return false;
}

Status validate_connector_invocation(const ConnectorInvocation& invocation) {
  auto manifest = shell::contract_manifest();
  if (!manifest) return fail(manifest.error());

  {
    // The text is written only to measure it and goes out of scope after this block. A failure to
    // write it counts as a broken contract.
    auto text = write_connector_invocation(invocation);
    if (!text) return fail(kContractInvalid);
    if (text->size() > kMaxInvocationBytes) return fail("connector_task_too_large");
  }

  if (!contract_rules_hold(invocation, **manifest)) return fail(kContractInvalid);

  const DecodingParameters& params = invocation.task.decoding_parameters;
  if (!is_string_value(params, "tools", "disabled")) return fail("connector_tools_not_disabled");

  // v3 requires exactly three parameters: tools, prompt_cache_mode and reasoning_effort. v2 only
  // requires tools to be disabled and allows any other members.
  if (invocation.protocol_version == "v3") {
    if (params.size() != 3 || !params.contains("reasoning_effort") || !params.contains("tools") ||
        !params.contains("prompt_cache_mode")) {
      return fail("connector_decoding_parameters_unsupported");
    }
    if (!is_string_value(params, "prompt_cache_mode", "disabled")) return fail("connector_prompt_cache_mode_unsupported");
    if (!is_string_value(params, "reasoning_effort", "low") && !is_string_value(params, "reasoning_effort", "medium") &&
        !is_string_value(params, "reasoning_effort", "high")) {
      return fail("connector_reasoning_effort_unsupported");
    }
  }

  // Feedback limits come from the manifest. For example, with three items allowed, a fourth item
  // fails even when every item is short.
  if (invocation.task.repair_feedback &&
      repair_feedback_exceeds_limits((*manifest)->repair_feedback_items, (*manifest)->repair_feedback_item_chars,
                                     *invocation.task.repair_feedback)) {
    return fail(kContractInvalid);
  }

  // An absent provider key passes. A present one must equal the task's key byte for byte.
  if (invocation.provider_idempotency_key && *invocation.provider_idempotency_key != invocation.task.idempotency_key) {
    return fail("connector_idempotency_mismatch");
  }
  return {};
}

Result<std::string> encode_sidecar_invocation(const ConnectorInvocation& invocation) {
  NORVA_TRY(validate_connector_invocation(invocation));
  auto text = write_connector_invocation(invocation);
  if (!text) return fail(kContractInvalid);
  return std::move(*text);
}

}  // namespace norva::connectors
