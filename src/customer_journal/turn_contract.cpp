/*
 * Decides whether a customer turn may be sent, by checking its exact members, its constant values,
 * identities, limits, model, role, provider body and phase. Failures mostly give
 * kTurnContractInvalid; an unknown connector kind, a bad idempotency key, an unreviewed model and
 * a prompt checksum mismatch each have their own code. Because each check returns on its first
 * failure, their order decides which code a turn with several faults gets.
 */
#include "customer_journal/turn_contract.hpp"

#include <cmath>
#include <optional>

#include "customer_journal/json_values.hpp"
#include "platform/digest.hpp"
#include "platform/http_client.hpp"
#include "shell/contract_manifest.hpp"

namespace norva::customer {
namespace {

constexpr std::string_view kTurnMembers[] = {"contract_version",
                                             "workflow_contract",
                                             "tenant_id",
                                             "user_id",
                                             "device_id",
                                             "execution_session_id",
                                             "case_id",
                                             "run_id",
                                             "invocation_id",
                                             "role",
                                             "phase",
                                             "profile_id",
                                             "profile_version",
                                             "prompt_checksum_sha256",
                                             "input_checksum_sha256",
                                             "output_schema_checksum_sha256",
                                             "requested_model_identifier",
                                             "funding_source",
                                             "idempotency_key",
                                             "timeout_seconds",
                                             "max_input_tokens",
                                             "body"};

constexpr std::string_view kBodyMembers[] = {"model",
                                             "instructions",
                                             "input",
                                             "store",
                                             "reasoning",
                                             "include",
                                             "tools",
                                             "tool_choice",
                                             "parallel_tool_calls",
                                             "max_output_tokens",
                                             "text",
                                             "safety_identifier",
                                             "metadata"};

constexpr std::string_view kToolMembers[] = {"type", "name", "description", "parameters", "strict"};

constexpr std::string_view kToolNames[] = {"search_corpus",
                                           "open_passages",
                                           "open_provision",
                                           "get_adjacent_passages",
                                           "list_document_structure",
                                           "find_in_document",
                                           "get_document_metadata",
                                           "calculate_decimal",
                                           "commission_preparer",
                                           "commission_reviewer",
                                           "commission_preparer_revision",
                                           "commission_reviewer_recheck",
                                           "await_delegation"};

// A function-local static, so member_or_null can return a reference that stays valid after the
// call.
const Json& null_value() {
  static const Json null_json;
  return null_json;
}

bool is_text(const Json& v, std::string_view expected) {
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

Status require(bool ok) {
  if (!ok) return turn_contract_invalid();
  return {};
}

Status check_digest(const Json& value) {
  return require(value.is_string() && digest::is_lower_hex(value.get_ref<const std::string&>(), 64));
}

std::optional<std::string_view> effort_of(std::string_view role) {
  if (role == "owner") return "max";
  if (role == "preparer") return "medium";
  if (role == "reviewer") return "xhigh";
  return std::nullopt;
}

bool is_tool_name(std::string_view name) {
  for (auto tool : kToolNames) {
    if (tool == name) return true;
  }
  return false;
}

// Names must be among kToolNames. Only the owner may offer the commission_* tools and
// await_delegation; a preparer or reviewer listing one fails the turn.
Status check_tool(const Json& tool, std::string_view role) {
  NORVA_TRY(check_exact_members(tool, kToolMembers));
  auto name = check_text_length(tool["name"], 1, 100);
  if (!name) return fail(name.error());
  NORVA_TRY(require(is_text(tool["type"], "function")));
  NORVA_TRY(require(tool["strict"].is_boolean() && tool["strict"].get<bool>()));
  NORVA_TRY(require(tool["parameters"].is_object()));
  NORVA_TRY(require(is_tool_name(*name)));
  if (role != "owner") NORVA_TRY(require(!name->starts_with("commission_") && *name != "await_delegation"));
  auto description = check_text_length(tool["description"], 0, 10'000);
  if (!description) return fail(description.error());
  return {};
}

}  // namespace

std::unexpected<ErrorCode> turn_contract_invalid() { return fail(kTurnContractInvalid); }

// Returns the shared null for a non-object or a missing member, so callers can compare a value
// without first checking it exists.
const Json& member_or_null(const Json& value, std::string_view name) {
  if (!value.is_object()) return null_value();
  auto it = value.find(name);
  return it == value.end() ? null_value() : *it;
}

Status check_exact_members(const Json& value, std::initializer_list<std::string_view> names) {
  return check_exact_members(value, std::span<const std::string_view>(names.begin(), names.size()));
}

// Equal size plus every name present means the object has exactly these members, provided the
// names are distinct. {"effort"} therefore accepts only {"effort": …}.
Status check_exact_members(const Json& value, std::span<const std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return turn_contract_invalid();
  for (auto name : names) {
    if (!value.contains(name)) return turn_contract_invalid();
  }
  return {};
}

// Checks only layout: 36 characters, hyphens at positions 8, 13, 18 and 23, hex digits elsewhere.
// Version and variant digits are not checked.
bool is_uuid_text(std::string_view s, bool upper_case_allowed) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_case_allowed && c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Status check_uuid(const Json& value) {
  return require(value.is_string() && is_uuid_text(value.get_ref<const std::string&>(), true));
}

Result<std::string> check_text_length(const Json& value, std::size_t min_chars, std::size_t max_chars) {
  if (!value.is_string()) return turn_contract_invalid();
  const auto& s = value.get_ref<const std::string&>();
  const std::size_t n = char_count(s);
  if (n < min_chars || n > max_chars) return turn_contract_invalid();
  return s;
}

// The bounds are inclusive; a value json::as_u64 cannot read fails like an out-of-range one.
Result<std::uint64_t> check_count(const Json& value, std::uint64_t min, std::uint64_t max) {
  auto n = json::as_u64(value);
  if (!n || *n < min || *n > max) return turn_contract_invalid();
  return *n;
}

Status validate_customer_turn(std::string_view kind, const Json& turn) {
  if (kind != "openai_api" && kind != "codex_subscription") return fail(kInteractiveRuntimeUnavailable);
  return validate_turn_contract(turn);
}

Status validate_turn_contract(const Json& turn) {
  // 1-3: shape, constants, size.
  NORVA_TRY(check_exact_members(turn, kTurnMembers));
  NORVA_TRY(require(is_text(turn["contract_version"], kTurnContractVersion)));
  NORVA_TRY(require(is_text(turn["workflow_contract"], kWorkflowContract)));
  NORVA_TRY(require(is_text(turn["funding_source"], kFundingSource)));
  auto compact = compact_json(turn);
  NORVA_TRY(require(compact && compact->size() <= kMaxTurnCompactBytes));

  // 4-12: identity, texts, limits, model and role.
  for (auto name : {"tenant_id", "user_id", "device_id", "execution_session_id", "case_id", "invocation_id"}) {
    NORVA_TRY(check_uuid(turn[name]));
  }
  for (auto name : {"profile_id", "profile_version", "idempotency_key"}) {
    NORVA_TRY(check_text_length(turn[name], 1, 200));
  }
  // The value is already known to be a string of 1–200 characters, checked above, so get_ref
  // cannot throw here.
  if (!http::is_valid_header_value(turn["idempotency_key"].get_ref<const std::string&>())) {
    return fail(kIdempotencyInvalid);
  }
  for (auto name : {"prompt_checksum_sha256", "input_checksum_sha256", "output_schema_checksum_sha256"}) {
    NORVA_TRY(check_digest(turn[name]));
  }
  const Json& timeout = turn["timeout_seconds"];
  if (!timeout.is_number()) return turn_contract_invalid();
  // An integer timeout is read as a double too; 600 passes and 0 or 600.5 fails.
  const double seconds = timeout.get<double>();
  NORVA_TRY(require(std::isfinite(seconds) && seconds > 0.0 && seconds <= 600.0));
  NORVA_TRY(check_count(turn["max_input_tokens"], 1, 2'000'000));
  auto model = check_text_length(turn["requested_model_identifier"], 1, 200);
  if (!model) return fail(model.error());
  if (!shell::is_catalogue_model(*model)) return fail(kModelNotReviewed);
  auto role = check_text_length(turn["role"], 1, 20);
  if (!role) return fail(role.error());
  // Maps owner to "max", preparer to "medium" and reviewer to "xhigh"; any other role fails, and
  // the body's reasoning effort must match the mapped value.
  const auto effort = effort_of(*role);
  if (!effort) return turn_contract_invalid();

  // 13-24: the provider body.
  const Json& body = turn["body"];
  NORVA_TRY(check_exact_members(body, kBodyMembers));
  NORVA_TRY(require(is_text(body["model"], *model)));
  NORVA_TRY(require(body["store"].is_boolean() && !body["store"].get<bool>()));
  NORVA_TRY(require(is_text(body["tool_choice"], "auto")));
  NORVA_TRY(require(json_equal(body["include"], Json::array({"reasoning.encrypted_content"}))));
  NORVA_TRY(require(body["parallel_tool_calls"].is_boolean()));
  NORVA_TRY(check_exact_members(body["reasoning"], {"effort"}));
  NORVA_TRY(require(is_text(body["reasoning"]["effort"], *effort)));
  auto instructions = check_text_length(body["instructions"], 1, 100'000);
  if (!instructions) return fail(instructions.error());
  // The checksum is compared as an exact lower-case hex string, because check_digest accepts only
  // lower-case digits.
  if (digest::sha256_hex(*instructions) != turn["prompt_checksum_sha256"].get_ref<const std::string&>()) {
    return fail(kTurnPromptMismatch);
  }
  const Json& input = body["input"];
  NORVA_TRY(require(input.is_array() && !input.empty() && input.size() <= 10'000));
  for (const auto& item : input) NORVA_TRY(require(item.is_object()));
  auto manifest = shell::contract_manifest();
  if (!manifest) return fail(manifest.error());
  // The upper bound comes from the contract manifest, so its failure to load fails the turn.
  NORVA_TRY(check_count(body["max_output_tokens"], 1, (*manifest)->customer_turn_output_tokens));
  NORVA_TRY(check_text_length(body["safety_identifier"], 1, 500));
  const Json& metadata = body["metadata"];
  NORVA_TRY(require(metadata.is_object()));
  for (const auto& value : metadata) NORVA_TRY(require(value.is_string()));
  // Unlike the journal's lower-cased identity, this is an exact string match: an invocation id
  // that differs from the metadata copy only in letter case fails.
  NORVA_TRY(require(json_equal(member_or_null(metadata, "norva_invocation_id"), turn["invocation_id"])));
  NORVA_TRY(require(is_text(member_or_null(metadata, "norva_role"), *role)));
  NORVA_TRY(check_exact_members(body["text"], {"format"}));
  const Json& format = body["text"]["format"];
  NORVA_TRY(check_exact_members(format, {"type", "name", "schema", "strict"}));
  NORVA_TRY(require(is_text(format["type"], "json_schema")));
  NORVA_TRY(require(format["strict"].is_boolean() && format["strict"].get<bool>()));
  NORVA_TRY(require(format["schema"].is_object()));
  NORVA_TRY(check_text_length(format["name"], 1, 100));
  const Json& tools = body["tools"];
  NORVA_TRY(require(tools.is_array() && tools.size() <= 32));

  // 25: the phase.
  const Json& phase = turn["phase"];
  // An intake turn belongs only to the owner, offers no tools and has a null run_id; a research
  // turn needs a UUID run_id and checks each tool against the role.
  if (is_text(phase, "intake")) {
    return require(*role == "owner" && tools.empty() && turn["run_id"].is_null());
  }
  if (is_text(phase, "research")) {
    NORVA_TRY(check_uuid(turn["run_id"]));
    for (const auto& tool : tools) NORVA_TRY(check_tool(tool, *role));
    return {};
  }
  return turn_contract_invalid();
}

}  // namespace norva::customer
