/*
 * Ends a recorded journey by writing one of two JSON files under "NORVA" in the local application
 * data folder. The first is a receipt, written only after the argument passes the reader rules of
 * check_journey_receipt_record and the fixed value rules of record_journey_receipt. The second is
 * a failure receipt naming a stage and an error token. A written receipt sets the process-wide
 * g_receipt_written flag, which close_recorded_journey requires before exiting with 0. Receipts
 * arrive as an object or an eight-element array, and both are rebuilt into one object in
 * kReceiptFields order before the value checks and the write.
 */
#include "shell/journey_receipts.hpp"

#include <array>
#include <atomic>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/text.hpp"
#include "shell/journey_argument.hpp"
#include "shell/security_alarm.hpp"

namespace norva::shell {
namespace {

using json::Json;

// Set only after a receipt file is written and cleared only by the testing reset. It is atomic, so
// the exit guard and the command paths can read and store it from different threads.
std::atomic<bool> g_receipt_written{false};

// Ceilings on the pretty-printed bytes. A larger receipt or failure receipt is refused as invalid
// before anything is written.
constexpr std::size_t kReceiptMaxBytes = 65'536;
constexpr std::size_t kFailureMaxBytes = 4'096;

enum class FieldType { string, boolean };
struct Field {
  std::string_view key;
  FieldType type;
};
// One table drives both receipt forms. Its order is the element order of the array form, the order
// the rebuilt object is filled in, and the order in which fields are checked and listed in
// messages.
constexpr std::array<Field, 8> kReceiptFields = {{
    {"schema_version", FieldType::string},
    {"case_id", FieldType::string},
    {"final_state", FieldType::string},
    {"disposition", FieldType::string},
    {"connector_kind", FieldType::string},
    {"exported", FieldType::boolean},
    {"export_path_present", FieldType::boolean},
    {"completed_at", FieldType::string},
}};

// These are the only stage names write_journey_failure accepts. is_journey_stage searches them by
// exact match.
constexpr std::array<std::string_view, 12> kStages = {
    "startup",       "sign_in",     "cleanup",         "progress",        "case_entry",      "memorandum",
    "confirmation",  "configuration", "clarification", "connector_setup", "targeted_repair", "capability_check",
};

// Builds the key list for unknown-field messages. With keys a, b and c it gives "`a`, `b` or `c`":
// " or " goes before the last key, ", " before the others.
std::string field_list() {
  std::string out;
  for (std::size_t i = 0; i < kReceiptFields.size(); ++i) {
    // For the eight table keys, i + 1 equals the size only at i == 7, so the " or " separator
    // appears once.
    if (i > 0) out += i + 1 == kReceiptFields.size() ? " or " : ", ";
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) about a string built
    // with operator+ on a one-character literal here.
    out.push_back('`');
    out.append(kReceiptFields[i].key);
    out.push_back('`');
  }
  return out;
}

// Returns nothing when v has the JSON type the table asks for. Otherwise it returns a message in
// the reader's style, such as "invalid type: ..., expected a boolean".
std::optional<std::string> type_error(const Json& v, FieldType type) {
  const bool ok = type == FieldType::string ? v.is_string() : v.is_boolean();
  if (ok) return std::nullopt;
  return "invalid type: " + json::describe_unexpected(v) + ", expected " +
         (type == FieldType::string ? "a string" : "a boolean");
}

// The receipt in table order, whichever form it came in.
Json receipt_in_order(const Json& receipt) {
  Json out = Json::object();
  for (std::size_t i = 0; i < kReceiptFields.size(); ++i) {
    const std::string key(kReceiptFields[i].key);
    // Array element i maps to table key i. The argument must already have passed
    // check_journey_receipt_record, which guarantees every index or key is present.
    out[key] = receipt.is_array() ? receipt.at(i) : receipt.at(key);
  }
  return out;
}

// Journey file procedure: "NORVA" under the local application data folder, written
// through the ".tmp" sibling and renamed over the final name.
Result<std::string> write_journey_file(std::string_view name, const std::string& bytes) {
  auto base = folders::local_app_data();
  // A missing application data folder has its own code, distinct from a failed directory or file
  // write.
  if (!base) return fail("journey_receipt_path_unavailable");
  const auto dir = *base / "NORVA";
  if (!files::create_directories_flushed(dir, dir)) return fail("journey_receipt_write_failed");
  const auto path = dir / std::string(name);
  if (!files::write_atomic(path, bytes)) return fail("journey_receipt_write_failed");
  // On success the result is the final file path as UTF-8 text.
  return text::path_to_utf8(path);
}

}  // namespace

// Accepts only the 24-character shape dddd-dd-ddTdd:dd:dd.dddZ. Only separator positions and digit
// positions are checked, not value ranges.
bool is_utc_millis_timestamp(std::string_view t) {
  if (t.size() != 24) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char expected = 0;
    switch (i) {
      case 4: case 7: expected = '-'; break;
      case 10: expected = 'T'; break;
      case 13: case 16: expected = ':'; break;
      case 19: expected = '.'; break;
      case 23: expected = 'Z'; break;
      default: break;
    }
    if (expected != 0 ? t[i] != expected : !(t[i] >= '0' && t[i] <= '9')) return false;
  }
  return true;
}

// Accepts 36 characters in the 8-4-4-4-12 layout, with hyphens at string indices 8, 13, 18 and 23.
// Hex digits may be either case.
bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool is_journey_stage(std::string_view stage) {
  for (auto s : kStages) {
    if (s == stage) return true;
  }
  return false;
}

// The array form is checked by length, then by type at each position. The object form first
// refuses any unknown key, then reports the first missing field or wrong type in table order, so
// an extra key is reported ahead of a missing one.
std::optional<std::string> check_journey_receipt_record(const Json& value) {
  if (value.is_array()) {
    if (value.size() != kReceiptFields.size()) {
      return "invalid length " + std::to_string(value.size()) + ", expected struct JourneyReceipt with 8 elements";
    }
    for (std::size_t i = 0; i < kReceiptFields.size(); ++i) {
      if (auto e = type_error(value[i], kReceiptFields[i].type)) return e;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return "invalid type: " + json::describe_unexpected(value) + ", expected struct JourneyReceipt";
  // Repeated keys never reach this point: the strict JSON reader refuses them.
  for (const auto& [key, v] : value.items()) {
    bool known = false;
    for (const auto& f : kReceiptFields) known = known || f.key == key;
    if (!known) return "unknown field `" + key + "`, expected one of " + field_list();
  }
  for (const auto& f : kReceiptFields) {
    auto it = value.find(std::string(f.key));
    if (it == value.end()) return "missing field `" + std::string(f.key) + "`";
    if (auto e = type_error(*it, f.type)) return e;
  }
  return std::nullopt;
}

// Checks run in order: journey argument state, reader rules, value rules, size, write. The flag is
// set only after the file exists, so a failed write leaves close_recorded_journey(successful)
// refused.
Result<std::string> record_journey_receipt(const Json& receipt_arg) {
  auto cell = journey_argument();
  if (!cell) return fail("journey_argument_unavailable");
  // The argument error's own code is returned as the failure code.
  if (cell->kind == JourneyArgument::Kind::argument_error) return fail(cell->value);
  if (cell->kind == JourneyArgument::Kind::none) return fail("journey_mode_required");

  // The reader's message is dropped, and every reader-rule refusal becomes this one code.
  if (check_journey_receipt_record(receipt_arg)) return fail("journey_receipt_invalid");
  const Json receipt = receipt_in_order(receipt_arg);
  auto str = [&](const char* key) -> const std::string& { return receipt.at(key).get_ref<const std::string&>(); };
  // Value rules beyond types: fixed schema, connector, final-state and disposition strings, both
  // export flags true, case_id in UUID layout and completed_at in the millisecond UTC layout.
  if (str("schema_version") != "norva-windows-journey-receipt-v1" || str("connector_kind") != "fake_local" ||
      !receipt.at("exported").get<bool>() || !receipt.at("export_path_present").get<bool>() ||
      !is_uuid_text(str("case_id")) || str("final_state") != "CANDIDATE_COMPLETED" ||
      str("disposition") != "candidate_answered" || !is_utc_millis_timestamp(str("completed_at"))) {
    return fail("journey_receipt_invalid");
  }
  const std::string bytes = json::write_pretty_receipt(receipt);
  if (bytes.size() > kReceiptMaxBytes) return fail("journey_receipt_invalid");
  auto path = write_journey_file(kJourneyReceiptFile, bytes);
  // A write error is passed back unchanged, and the flag stays unset.
  if (!path) return path;
  g_receipt_written.store(true);
  return path;
}

Result<std::string> write_journey_failure(std::string_view stage, std::string_view error_code) {
  // Both inputs are checked before the clock is read. The code must satisfy the same token rule as
  // security-alarm event types.
  if (!is_journey_stage(stage) || !is_event_token(error_code)) return fail("journey_failure_receipt_invalid");
  auto millis = clock::unix_millis_now();
  if (!millis) return fail("capability_receipt_time_invalid");
  Json receipt = Json::object();
  receipt["schema_version"] = "norva-windows-journey-failure-v1";
  receipt["stage"] = std::string(stage);
  receipt["error_code"] = std::string(error_code);
  receipt["outcome"] = "failed";
  receipt["failed_at"] = clock::format_unix_ms(*millis);
  const std::string bytes = json::write_pretty_receipt(receipt);
  if (bytes.size() > kFailureMaxBytes) return fail("journey_failure_receipt_invalid");
  // No flag is set here, so a failure receipt never satisfies a successful close.
  return write_journey_file(kJourneyFailureFile, bytes);
}

Result<std::string> record_journey_failure(std::string_view stage, std::string_view error_code) {
  if (!journey_mode()) return fail("journey_mode_required");
  return write_journey_failure(stage, error_code);
}

// Only requests the exit. A successful close without a written receipt is refused and does
// nothing, while an unsuccessful close exits with 1 whether or not a receipt exists.
Status close_recorded_journey(framework::AppHandle& app, bool successful) {
  if (!journey_mode()) return fail("journey_mode_required");
  if (successful && !g_receipt_written.load()) return fail("journey_receipt_required");
  app.exit(successful ? 0 : 1);
  return {};
}

bool journey_receipt_written() { return g_receipt_written.load(); }
void reset_journey_receipt_written_for_testing() { g_receipt_written.store(false); }

}  // namespace norva::shell
