/*
 * Checks that a catalogue model can be reached through a connector and turns the outcome into a
 * capability receipt. run_capability_check compares the requested assurance with the catalogue,
 * holds a connector permit for the rest of the check, and validates the kind and model. It then
 * either queries the provider's models endpoint directly or hands the check to the codex runtime
 * callback. The direct path sends the provider key as a bearer header, wipes the key and that
 * header text, and accepts only a 2xx JSON reply whose id matches the model revision.
 * build_codex_capability_receipt checks a codex report field by field and builds a receipt with
 * the same keys.
 */
#include "connectors/capability_check.hpp"

#include <openssl/crypto.h>

#include <chrono>

#include "connectors/capability_receipt.hpp"
#include "connectors/chat_completions.hpp"
#include "connectors/connector_kind.hpp"
#include "connectors/connector_permit.hpp"
#include "connectors/provider_key.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/http_client.hpp"
#include "shell/contract_manifest.hpp"

namespace norva::connectors {
namespace {

using json::Json;

constexpr std::string_view kResponseInvalid = "connector_provider_response_invalid";
constexpr std::string_view kPostValidationFailed = "connector_capability_post_validation_failed";

// Bytes percent-encoded in the URL path: control bytes, space, DEL, non-ASCII bytes and the listed
// characters, among them / so the name stays a single path segment and % so text already holding
// an escape is not decoded.
bool encodes_in_segment(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;  // controls, blank, DEL, every non-ASCII byte
  switch (c) {
    case '"':
    case '#':
    case '%':
    case '/':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '\\':
      return true;
    default:
      return false;
  }
}

bool is_report_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' || c == '.' ||
         c == '_' || c == ':' || c == '+' || c == '-';
}

// True for the empty string; the caller separately requires exactly 64 characters.
bool is_hex_either_case(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A JSON integer (no fraction, no exponent) within [low, high].
bool integer_in(const Json& report, std::string_view member, std::uint64_t low, std::uint64_t high) {
  auto it = report.find(member);
  if (it == report.end()) return false;
  // Both bounds are inclusive, so low and high both 0 accept only 0.
  auto value = json::as_u64(*it);
  return value && *value >= low && *value <= high;
}

bool string_equals(const Json& report, std::string_view member, std::string_view expected) {
  auto it = report.find(member);
  return it != report.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A clock that cannot be read fails with kReceiptTimeInvalid instead of stamping a receipt.
Result<std::string> receipt_time() {
  auto millis = clock::unix_millis_now();
  if (!millis) return fail(kReceiptTimeInvalid);
  return clock::format_unix_ms(*millis);
}

Result<Json> openai_capability(std::string_view model, std::string_view assurance) {
  // started_at is taken before the key is read and the request sent, so the receipt's times span
  // the whole check.
  auto started_at = receipt_time();
  if (!started_at) return fail(started_at.error());

  // Read again for the request: the preflight check only decided presence.
  auto key = read_provider_key();
  if (!key) return fail(key.error());
  std::string authorization = "Bearer " + *key;
  // The raw key is wiped as soon as the header text exists; from here only authorization holds it,
  // and each early return below wipes it first.
  OPENSSL_cleanse(key->data(), key->size());
  // A key that would make an invalid header value is refused as a credential error and nothing is
  // sent.
  if (!http::is_valid_header_value(authorization)) {
    OPENSSL_cleanse(authorization.data(), authorization.size());
    return fail("connector_credential_invalid");
  }
  auto url = models_endpoint_url(model);
  if (!url) {
    OPENSSL_cleanse(authorization.data(), authorization.size());
    return fail(url.error());
  }

  const ProviderEndpoint endpoint = provider_endpoint();
  http::Request request;
  request.method = "GET";
  request.url = std::move(*url);
  request.headers.push_back({"Authorization", std::move(authorization)});
  request.total_timeout = std::chrono::seconds(kCapabilityRequestTimeoutSeconds);
  request.max_body_bytes = kMaxResponseBodyBytes;
  request.extra_ca_pem = endpoint.extra_ca_pem;
  auto response = http::perform(request);
  // Header values are wiped right after the call, whatever its outcome, and then dropped.
  for (auto& header : request.headers) OPENSSL_cleanse(header.value.data(), header.value.size());
  request.headers.clear();

  // Status is judged only when a response arrived: a 3xx is refused rather than followed, and any
  // other non-2xx becomes a code with its number, e.g. 404 gives connector_provider_http_404.
  if (response) {
    const long status = response->status;
    if (status >= 300 && status <= 399) return fail("connector_redirect_refused");
    // 429 included: this command has no rate-limit code of its own.
    if (status < 200 || status > 299) return fail("connector_provider_http_" + std::to_string(status));
  }
  // map_body_read_failure yields the body text or an error code, also covering a transfer that
  // produced no response.
  auto body = map_body_read_failure(response);
  if (!body) return fail(body.error());

  // A repeated key in the provider's reply keeps its last value; only an object with a string id
  // is accepted.
  const json::ReadOptions as_json{json::kMaxDepth, json::DuplicateKeys::keep_last};
  auto parsed = json::read_strict_detailed(*body, as_json);
  if (!parsed || !parsed->is_object()) return fail(kResponseInvalid);
  auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_string()) return fail(kResponseInvalid);
  const std::string reported = id->get<std::string>();
  if (!matches_model_revision(model, reported)) return fail("connector_wrong_model_revision");

  auto completed_at = receipt_time();
  if (!completed_at) return fail(completed_at.error());

  // Keys are set in alphabetical order; the fields this path has no value for are null, and
  // tool_action_count is 0.
  Json receipt = Json::object();
  receipt["app_version"] = std::string(kAppVersion);
  receipt["codex_version"] = nullptr;
  receipt["completed_at"] = std::move(*completed_at);
  receipt["connector_kind"] = "openai_api";
  receipt["input_tokens"] = nullptr;
  receipt["model_assurance"] = std::string(assurance);
  receipt["outcome"] = "passed";
  receipt["output_tokens"] = nullptr;
  receipt["provider_reported_model_identifier"] = reported;
  // The request as the model names it, not as the address encodes it.
  receipt["request_contract_sha256"] = digest::sha256_hex("GET " + std::string(kModelsPath) + std::string(model));
  receipt["requested_model_identifier"] = std::string(model);
  receipt["schema_version"] = std::string(kCapabilityReceiptSchema);
  receipt["sdk_version"] = nullptr;
  receipt["started_at"] = std::move(*started_at);
  receipt["tool_action_count"] = 0;
  return receipt;
}

}  // namespace

// Escapes use upper-case hex, so "a/b c" becomes "a%2Fb%20c", while letters, digits, '-', '.', ':'
// and '_' pass through.
std::string encode_model_path_segment(std::string_view model) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(model.size());
  for (char ch : model) {
    const auto c = static_cast<unsigned char>(ch);
    if (encodes_in_segment(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<std::string> models_endpoint_url(std::string_view model) {
  // Only catalogue models get a URL; any other name fails with kModelNotReviewed before it is
  // encoded.
  if (!shell::is_catalogue_model(model)) return fail(kModelNotReviewed);
  return provider_endpoint().origin + std::string(kModelsPath) + encode_model_path_segment(model);
}

// Returns the member only when it is a non-empty string of at most limit bytes made of report
// characters; otherwise none, which the receipt check counts as a failed field.
std::optional<std::string> capability_report_string(const Json& report, std::string_view member, std::size_t limit) {
  auto it = report.find(member);
  if (it == report.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > limit) return std::nullopt;
  for (char c : text) {
    if (!is_report_char(c)) return std::nullopt;
  }
  return text;
}

Result<Json> build_codex_capability_receipt(const Json& report, std::string_view model, std::string_view assurance) {
  if (!report.is_object()) return fail("connector_sidecar_response_invalid");

  auto reported_model = report.find("provider_reported_model_identifier");
  auto contract = report.find("request_contract_sha256");
  const auto sdk_version = capability_report_string(report, "sdk_version", 50);
  const auto codex_version = capability_report_string(report, "codex_version", 80);
  const auto started_at = capability_report_string(report, "started_at", 64);
  const auto completed_at = capability_report_string(report, "completed_at", 64);
  // One failing rule fails the whole report with a single code: schema and model match, reported
  // identifier present and null, token counts from 1 to their maximum, no tool actions, outcome
  // passed, versions valid and not "unavailable", both times valid, and a 64-character hex
  // contract digest.
  const bool passes = string_equals(report, "schema_version", kCodexCapabilityReportSchema) &&
                      string_equals(report, "requested_model_identifier", model) && reported_model != report.end() &&
                      reported_model->is_null() && integer_in(report, "input_tokens", 1, kMaxReportedInputTokens) &&
                      integer_in(report, "output_tokens", 1, kMaxReportedOutputTokens) &&
                      integer_in(report, "tool_action_count", 0, 0) && string_equals(report, "outcome", "passed") &&
                      sdk_version && *sdk_version != "unavailable" && codex_version &&
                      *codex_version != "unavailable" && started_at && completed_at && contract != report.end() &&
                      contract->is_string() && contract->get_ref<const std::string&>().size() == 64 &&
                      is_hex_either_case(contract->get_ref<const std::string&>());
  if (!passes) return fail(kPostValidationFailed);

  Json receipt = Json::object();
  receipt["app_version"] = std::string(kAppVersion);
  receipt["codex_version"] = *codex_version;
  receipt["completed_at"] = *completed_at;
  receipt["connector_kind"] = "codex_subscription";
  // Dereferencing here relies on passes having proved both counts are non-negative integers in
  // range.
  receipt["input_tokens"] = *json::as_u64(report.at("input_tokens"));
  receipt["model_assurance"] = std::string(assurance);
  receipt["outcome"] = "passed";
  receipt["output_tokens"] = *json::as_u64(report.at("output_tokens"));
  receipt["provider_reported_model_identifier"] = nullptr;
  receipt["request_contract_sha256"] = *contract;  // letter case kept
  receipt["requested_model_identifier"] = std::string(model);
  receipt["schema_version"] = std::string(kCapabilityReceiptSchema);
  receipt["sdk_version"] = *sdk_version;
  receipt["started_at"] = *started_at;
  receipt["tool_action_count"] = 0;
  return receipt;
}

Status check_capability_assurance(std::string_view model, std::string_view assurance) {
  auto status = shell::catalogue_selection_status(model);
  // A model with no catalogue status fails the same way as one whose status differs from the
  // requested assurance.
  if (!status || *status != assurance) return fail("connector_model_assurance_invalid");
  return {};
}

Result<Json> run_capability_check(std::string_view kind, std::string_view model, std::string_view assurance,
                                  const CodexRuntimeCalls& codex) {
  // The assurance is judged before the permit is waited for and before the kind.
  NORVA_TRY(check_capability_assurance(model, assurance));
  // The permit is a temporary that lives until this full expression ends, so it is held for the
  // whole delegated check.
  return run_capability_check(acquire_connector_permit(), kind, model, assurance, codex);
}

Result<Json> run_capability_check(const ConnectorPermit&, std::string_view kind, std::string_view model,
                                  std::string_view assurance, const CodexRuntimeCalls& codex) {
  // An unknown kind fails with parse_connector_kind's error before the kind-and-model check runs.
  auto connector = parse_connector_kind(kind);
  if (!connector) return fail(connector.error());
  NORVA_TRY(check_connector_kind_and_model(kind, model, codex));

  // Starts as the missing-runtime error, which remains when the kind is not openai_api and no
  // codex callback is set.
  Result<Json> content = fail(kCodexRuntimeMissing);
  if (*connector == ConnectorKind::openai_api) {
    content = openai_capability(model, assurance);
  } else if (codex.run_capability) {
    content = codex.run_capability(model, assurance);
  }
  if (!content) return fail(content.error());
  return write_capability_receipt(std::move(*content));
}

}  // namespace norva::connectors
