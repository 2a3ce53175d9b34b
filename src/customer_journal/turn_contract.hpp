#pragma once
// The customer responses-turn contract: the one gate every customer turn passes before
// anything else happens to it. The rules run in a fixed order and the first broken one
// decides the code. Nothing here changes state; only the contract manifest is read.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::customer {

using json::Json;

inline constexpr std::string_view kTurnContractInvalid = "connector_turn_contract_invalid";
inline constexpr std::string_view kInteractiveRuntimeUnavailable = "connector_interactive_runtime_unavailable";
inline constexpr std::string_view kIdempotencyInvalid = "connector_idempotency_invalid";
inline constexpr std::string_view kModelNotReviewed = "connector_model_not_reviewed";
inline constexpr std::string_view kTurnPromptMismatch = "connector_turn_prompt_mismatch";

inline constexpr std::string_view kTurnContractVersion = "norva-customer-responses-turn-v1";
inline constexpr std::string_view kWorkflowContract = "agentic-memo-max-owner-v2";
inline constexpr std::string_view kFundingSource = "customer_managed";
// One sidecar control line (4,194,304 bytes) less 1,024 bytes for its envelope.
inline constexpr std::size_t kMaxTurnCompactBytes = 4'193'280;

// The kind, then the turn.
Status validate_customer_turn(std::string_view kind, const Json& turn);
Status validate_turn_contract(const Json& turn);

// 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere (upper-case
// letters only when allowed).
bool is_uuid_text(std::string_view text, bool upper_case_allowed);

// The primitive checks; each fails with "connector_turn_contract_invalid".
Status check_exact_members(const Json& value, std::initializer_list<std::string_view> names);
Status check_exact_members(const Json& value, std::span<const std::string_view> names);
Status check_uuid(const Json& value);
Result<std::string> check_text_length(const Json& value, std::size_t min_chars, std::size_t max_chars);
Result<std::uint64_t> check_count(const Json& value, std::uint64_t min, std::uint64_t max);
std::unexpected<ErrorCode> turn_contract_invalid();

// The member of an object, or null when absent (or when `value` is no object).
const Json& member_or_null(const Json& value, std::string_view name);

}  // namespace norva::customer
