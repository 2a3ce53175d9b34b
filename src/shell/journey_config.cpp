/*
 * Loads the recorded-journey configuration named by the journey argument and checks it against
 * this build's deployment. journey_config reads the argument cell: unset, argument error and no
 * journey each end early, the last with JSON null. Otherwise read_journey_config_file opens the
 * path as a regular file without following links, bounds its size and parses it strictly.
 * validate_recorded_journey then checks structure, failing with "journey_config_invalid", before
 * build binding, failing with "journey_config_not_build_bound".
 */
#include "shell/journey_config.hpp"

#include <sys/stat.h>

#include <array>
#include <set>

#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "shell/journey_argument.hpp"

namespace norva::shell {
namespace {

using json::Json;

// A pack has exactly 30 steps and 30 boundaries, and ordinals 1 to 30 are each used once.
constexpr std::size_t kBoundaryCount = 30;
constexpr std::size_t kMaxQuestionBytes = 10'000;
constexpr std::size_t kMaxRecordingSources = 100;

constexpr std::array<std::string_view, 5> kBoundaryCodes = {
    "backend_feedback_contract_update",
    "backend_semantic_feedback_contract_update",
    "backend_desktop_transport_contract_update",
    "backend_desktop_transport_and_feedback_contract_update",
    "backend_desktop_transport_and_semantic_feedback_contract_update",
};

// Returns null both for a missing key and for a value that is not an object, so lookups can be
// chained without separate type checks.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool is_string_equal(const Json* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

bool is_digest(const Json* v) {
  // Accepts only a string that digest::is_lower_hex approves at length 64.
  return v != nullptr && v->is_string() && digest::is_lower_hex(v->get_ref<const std::string&>(), 64);
}

// A number written as a non-negative integer (30, not 30.0, 3e1 or -30).
std::optional<std::uint64_t> integer_rule(const Json* v) {
  if (v == nullptr) return std::nullopt;
  return json::as_u64(*v);
}

// Only a JSON boolean false passes; a missing member, null, 0 or the string "false" all fail.
bool is_false_literal(const Json* v) { return v != nullptr && v->is_boolean() && !v->get<bool>(); }

bool boundary_ok(const Json& b, std::set<std::uint64_t>& ordinals) {
  if (!b.is_object()) return false;
  auto ordinal = integer_rule(member(b, "ordinal"));
  // The shared set rejects a repeated ordinal. Since B19 also fixes the count at 30, each ordinal
  // from 1 to 30 then appears exactly once.
  if (!ordinal || *ordinal < 1 || *ordinal > kBoundaryCount || !ordinals.insert(*ordinal).second) return false;
  const Json* code = member(b, "code");
  if (code == nullptr || !code->is_string()) return false;
  bool known = false;
  for (auto c : kBoundaryCodes) known = known || code->get_ref<const std::string&>() == c;
  if (!known) return false;
  const Json* source = member(b, "source_normalized_request_sha256");
  const Json* current = member(b, "current_request_sha256");
  if (!is_digest(source) || !is_digest(current)) return false;
  // The two digests must differ; identical strings fail the boundary.
  return *source != *current;
}

}  // namespace

// Checks run in a fixed order and the first failure decides the code, so a file that is both
// malformed and foreign reports invalid.
Status validate_recorded_journey(const Json& config, const DeploymentConfig& deployment) {
  auto invalid = [] { return fail("journey_config_invalid"); };
  auto unbound = [] { return fail("journey_config_not_build_bound"); };

  // A1-A5: the structure every journey needs.
  if (!config.is_object() || config.empty()) return invalid();
  const Json* pack = member(config, "recorded_pack");
  if (pack == nullptr || !pack->is_object() || pack->empty()) return invalid();
  const Json* steps = member(*pack, "steps");
  if (steps == nullptr || !steps->is_array()) return invalid();
  const Json* pack_checksum = member(*pack, "pack_checksum_sha256");
  if (pack_checksum == nullptr || !pack_checksum->is_string()) return invalid();
  const Json* question = member(config, "question");
  if (question == nullptr || !question->is_string()) return invalid();

  // B1-B25: the pack belongs to this build and is an offline regression.
  const Json* derivation = member(*pack, "regression_derivation");
  // From here on every failure means the pack is not bound to this build.
  if (derivation == nullptr || !derivation->is_object()) return unbound();  // B1
  const Json* boundaries = member(*derivation, "rebound_static_boundaries");
  if (boundaries == nullptr || !boundaries->is_array()) return unbound();  // B2
  const Json* sources = member(*pack, "recording_sources");
  if (sources == nullptr || !sources->is_array()) return unbound();  // B3
  const Json* expected = member(*pack, "expected_result");
  if (expected == nullptr || !expected->is_object()) return unbound();  // B4
  if (!is_string_equal(member(config, "connector_kind"), "fake_local")) return unbound();  // B5
  // The config must repeat the compiled deployment values byte for byte, so a config made for
  // another deployment fails here.
  if (!is_string_equal(member(config, "service_origin"), deployment.service_origin)) return unbound();  // B6
  if (!is_string_equal(member(config, "supabase_url"), deployment.supabase_url)) return unbound();  // B7
  if (!is_string_equal(member(config, "supabase_anon_key"), deployment.supabase_anon_key)) return unbound();  // B8
  // The pack's schema_version and evidence_class must equal these exact strings.
  if (!is_string_equal(member(*pack, "schema_version"), "norva-recorded-windows-journey-pack-v2")) return unbound();
  if (!is_string_equal(member(*pack, "evidence_class"), "content_addressed_offline_regression")) return unbound();
  if (!is_false_literal(member(*pack, "certification_eligible"))) return unbound();          // B11
  if (!is_false_literal(member(*pack, "production_activation_eligible"))) return unbound();  // B12
  // question was proven a string above, so get_ref cannot throw. The text must match the pack's
  // journey_question and be 1 to 10,000 bytes long.
  const auto& question_text = question->get_ref<const std::string&>();
  if (!is_string_equal(member(*pack, "journey_question"), question_text) || question_text.empty() ||
      question_text.size() > kMaxQuestionBytes) {
    return unbound();  // B13
  }
  // The mere presence of this member fails, whatever its value, null included.
  if (member(*pack, "historical_request_adaptations") != nullptr) return unbound();  // B14
  if (!is_string_equal(member(*derivation, "schema_version"), "norva-recorded-regression-derivation-v1")) {
    return unbound();  // B15
  }
  if (!is_string_equal(member(*derivation, "source_response_evidence_class"), "codex_subscription_development")) {
    return unbound();  // B16
  }
  if (!is_digest(member(*derivation, "source_pack_checksum_sha256"))) return unbound();  // B17
  if (!is_digest(member(*derivation, "request_set_checksum_sha256"))) return unbound();  // B18
  // Example: 30 boundaries with 29 steps fails, and so do 31 of each.
  if (boundaries->size() != steps->size() || boundaries->size() != kBoundaryCount) return unbound();  // B19
  if (sources->empty() || sources->size() > kMaxRecordingSources) return unbound();                 // B20
  // A missing or non-integer count gives nullopt, which never compares equal, so it fails as well.
  if (integer_rule(member(*expected, "initial_model_step_count")) != kBoundaryCount) return unbound();  // B21
  if (integer_rule(member(*expected, "targeted_repair_step_count")) != 0u) return unbound();            // B22
  const Json* initial = member(*expected, "initial_answer_text_sha256");
  const Json* final_answer = member(*expected, "final_answer_text_sha256");
  const bool initial_text = initial != nullptr && initial->is_string();
  const bool final_text = final_answer != nullptr && final_answer->is_string();
  // Either both answer members are equal strings or neither is a string. One string with the other
  // absent or of another type fails. These two are not checked for digest form.
  if (initial_text != final_text || (initial_text && *initial != *final_answer)) return unbound();  // B23
  // The pack checksum was only type-checked above, so a checksum in the wrong form reports not
  // bound rather than invalid.
  if (!is_digest(pack_checksum)) return unbound();                                                   // B24
  // One set spans all boundaries, so an ordinal repeated in a later boundary is caught.
  std::set<std::uint64_t> ordinals;
  for (const Json& b : *boundaries) {
    if (!boundary_ok(b, ordinals)) return unbound();  // B25
  }
  return {};
}

Result<Json> read_journey_config_file(const std::filesystem::path& path) {
  auto fd = files::open_regular_nofollow(path);
  if (!fd) {
    // Links, directories and other non-regular files are config errors; any other open error
    // reports the file as unavailable.
    switch (fd.error()) {
      case files::FileError::is_link:
      case files::FileError::is_directory:
      case files::FileError::not_regular:
        return fail("journey_config_invalid");
      default:
        return fail("journey_config_unavailable");
    }
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail("journey_config_unavailable");
  // An oversized file fails before any content is read.
  if (static_cast<std::uint64_t>(st.st_size) > kJourneyConfigMaxBytes) return fail("journey_config_invalid");
  // The bound also holds if the file grows after the size check.
  auto text = files::read_bounded(fd->get(), kJourneyConfigMaxBytes);
  if (!text) {
    // A too_large result from the bounded read is still a config error, like the size check above.
    return fail(text.error() == files::FileError::too_large ? "journey_config_invalid" : "journey_config_unavailable");
  }
  auto parsed = json::read_strict(*text);
  if (!parsed) return fail("journey_config_invalid");
  return std::move(*parsed);
}

Result<Json> journey_config() {
  auto cell = journey_argument();
  if (!cell) return fail("journey_argument_unavailable");
  // The code stored in the cell is returned as is, so an argument error reports
  // kJourneyArgumentInvalid rather than a config code.
  if (cell->kind == JourneyArgument::Kind::argument_error) return fail(cell->value);
  // No journey gives success with JSON null, which callers can tell apart from a config object.
  if (cell->kind == JourneyArgument::Kind::none) return Json(nullptr);
  auto config = read_journey_config_file(cell->value);
  if (!config) return fail(config.error());
  // The deployment is resolved only after the file is read, so a missing file reports unavailable
  // even when the build's deployment values fail their checks.
  auto deployment = deployment_config();
  if (!deployment) return fail(deployment.error());
  NORVA_TRY(validate_recorded_journey(*config, *deployment));
  return std::move(*config);
}

}  // namespace norva::shell
