#pragma once
// The native side's own copy of the contract's rules for a connector invocation, checked
// before either connector does anything with it, and the bytes the sidecar's "run"
// receives (exactly the invocation that was checked).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "connector_records/connector_records.hpp"
#include "platform/error.hpp"

namespace norva::connectors {

// Largest compact invocation text, in bytes.
inline constexpr std::size_t kMaxInvocationBytes = 4'194'304;

// Success, or the first broken rule's code: "connector_contract_manifest_invalid",
// "connector_task_too_large", "connector_task_contract_invalid",
// "connector_tools_not_disabled", "connector_decoding_parameters_unsupported",
// "connector_prompt_cache_mode_unsupported", "connector_reasoning_effort_unsupported",
// "connector_idempotency_mismatch".
Status validate_connector_invocation(const ConnectorInvocation& invocation);

// True when the list has more than max_items items or an item has more than
// max_item_chars characters (Unicode scalar values).
bool repair_feedback_exceeds_limits(std::uint64_t max_items, std::uint64_t max_item_chars,
                                    std::span<const std::string> items);

// Validated compact invocation text, no line end after it.
Result<std::string> encode_sidecar_invocation(const ConnectorInvocation& invocation);

// Number of Unicode scalar values of well-formed UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

}  // namespace norva::connectors
