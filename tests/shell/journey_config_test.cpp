/*
 * Tests validate_recorded_journey with one-rule edits of a single known-good configuration, and
 * tests journey_config against the states of the journey argument and against files of different
 * kinds. valid_config builds that configuration from the build's deployment values, with 30 steps,
 * 30 boundaries and matching answer digests. Each table row names the rule it breaks with an A or
 * B prefix, and A rules yield journey_config_invalid while B rules yield
 * journey_config_not_build_bound. The fixture for journey_config points the process-wide journey
 * argument at a file path and resets it afterwards.
 */
#include "shell/journey_config.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/digest.hpp"
#include "shell/journey_argument.hpp"
#include "test_support.hpp"

namespace norva::shell {
namespace {

using json::Json;

// Gives a hex SHA-256 digest of the seed, so each field gets a distinct digest of the right form.
std::string digest_of(const std::string& seed) { return digest::sha256_hex(seed); }

// A configuration that passes every rule against the build's deployment.
Json valid_config() {
  // The service origin, auth URL and key are copied from the build's own deployment, which rules
  // B6 to B8 compare against.
  auto deployment = *deployment_config();
  Json boundaries = Json::array();
  Json steps = Json::array();
  // Ordinals run from 30 down to 1 while i counts up, so the boundaries are listed in falling
  // ordinal order; the two codes alternate, with odd i taking backend_feedback_contract_update.
  for (int i = 1; i <= 30; ++i) {
    boundaries.push_back({{"ordinal", 31 - i},
                          {"code", i % 2 ? "backend_feedback_contract_update"
                                         : "backend_desktop_transport_and_semantic_feedback_contract_update"},
                          {"source_normalized_request_sha256", digest_of("source" + std::to_string(i))},
                          {"current_request_sha256", digest_of("current" + std::to_string(i))}});
    // One step for each boundary: the B19 rows show that 29 of each fails, and so do 31 steps with
    // 30 boundaries.
    steps.push_back({{"step", i}});
  }
  // The initial and final answer digests are equal and initial_model_step_count matches the 30
  // steps; B21 shows that 29 and 30.0 both fail, and B23 that the two digests must match when both
  // are strings.
  Json pack = {
      {"schema_version", "norva-recorded-windows-journey-pack-v2"},
      {"steps", steps},
      {"pack_checksum_sha256", digest_of("pack")},
      {"regression_derivation",
       {{"schema_version", "norva-recorded-regression-derivation-v1"},
        {"rebound_static_boundaries", boundaries},
        {"source_response_evidence_class", "codex_subscription_development"},
        {"source_pack_checksum_sha256", digest_of("source pack")},
        {"request_set_checksum_sha256", digest_of("requests")}}},
      {"recording_sources", Json::array({"recording-1"})},
      {"expected_result",
       {{"initial_model_step_count", 30},
        {"targeted_repair_step_count", 0},
        {"initial_answer_text_sha256", digest_of("answer")},
        {"final_answer_text_sha256", digest_of("answer")}}},
      {"evidence_class", "content_addressed_offline_regression"},
      {"certification_eligible", false},
      {"production_activation_eligible", false},
      {"journey_question", "Is VAT due on this supply?"},
  };
  // extra_member falls under no rule; it shows that unknown members pass validation and that
  // journey_config returns them.
  return {{"question", "Is VAT due on this supply?"},
          {"connector_kind", "fake_local"},
          {"service_origin", deployment.service_origin},
          {"supabase_url", deployment.supabase_url},
          {"supabase_anon_key", deployment.supabase_anon_key},
          {"recorded_pack", pack},
          {"extra_member", {{"kept", true}}}};
}

Json& pack(Json& c) { return c["recorded_pack"]; }
Json& derivation(Json& c) { return c["recorded_pack"]["regression_derivation"]; }
Json& boundaries(Json& c) { return derivation(c)["rebound_static_boundaries"]; }
Json& expected(Json& c) { return c["recorded_pack"]["expected_result"]; }

struct Mutation {
  const char* name;
  void (*apply)(Json&);
  const char* code;  // nullptr: still valid
};

constexpr const char* kInvalid = "journey_config_invalid";
constexpr const char* kUnbound = "journey_config_not_build_bound";

TEST(ValidateRecordedJourney, SingleRuleMutations) {
  // Each lambda breaks one rule of the valid configuration. The rows show the question must be 1
  // to 10000 bytes and equal to the pack's journey question. recording_sources must hold 1 to 100
  // entries, and digests must be lower-case and of full length. Ordinals must be distinct whole
  // numbers within range, and a historical_request_adaptations member fails even when it is null.
  const Mutation cases[] = {
      {"valid", [](Json&) {}, nullptr},
      {"A1 array", [](Json& c) { c = Json::array(); }, kInvalid},
      {"A1 empty object", [](Json& c) { c = Json::object(); }, kInvalid},
      {"A2 no pack", [](Json& c) { c.erase("recorded_pack"); }, kInvalid},
      {"A2 empty pack", [](Json& c) { pack(c) = Json::object(); }, kInvalid},
      {"A3 steps not array", [](Json& c) { pack(c)["steps"] = Json::object(); }, kInvalid},
      {"A4 checksum not string", [](Json& c) { pack(c)["pack_checksum_sha256"] = 1; }, kInvalid},
      {"A5 no question", [](Json& c) { c.erase("question"); }, kInvalid},
      {"B1 no derivation", [](Json& c) { pack(c).erase("regression_derivation"); }, kUnbound},
      {"B2 boundaries not array", [](Json& c) { derivation(c)["rebound_static_boundaries"] = 1; }, kUnbound},
      {"B3 no sources", [](Json& c) { pack(c).erase("recording_sources"); }, kUnbound},
      {"B4 expected not object", [](Json& c) { pack(c)["expected_result"] = Json::array(); }, kUnbound},
      {"B5 kind", [](Json& c) { c["connector_kind"] = "openai_api"; }, kUnbound},
      {"B6 origin with slash", [](Json& c) { c["service_origin"] = c["service_origin"].get<std::string>() + "/"; },
       kUnbound},
      {"B7 auth url", [](Json& c) { c["supabase_url"] = "https://other.supabase.co"; }, kUnbound},
      {"B8 key", [](Json& c) { c["supabase_anon_key"] = "x"; }, kUnbound},
      {"B9 pack schema", [](Json& c) { pack(c)["schema_version"] = "norva-recorded-windows-journey-pack-v1"; },
       kUnbound},
      {"B10 evidence", [](Json& c) { pack(c)["evidence_class"] = "live"; }, kUnbound},
      {"B11 certification string", [](Json& c) { pack(c)["certification_eligible"] = "false"; }, kUnbound},
      {"B12 production true", [](Json& c) { pack(c)["production_activation_eligible"] = true; }, kUnbound},
      {"B13 question differs", [](Json& c) { pack(c)["journey_question"] = "other"; }, kUnbound},
      {"B13 question empty",
       [](Json& c) {
         c["question"] = "";
         pack(c)["journey_question"] = "";
       },
       kUnbound},
      {"B13 question 10000 bytes",
       [](Json& c) {
         c["question"] = std::string(10000, 'q');
         pack(c)["journey_question"] = std::string(10000, 'q');
       },
       nullptr},
      {"B13 question 10001 bytes",
       [](Json& c) {
         c["question"] = std::string(10001, 'q');
         pack(c)["journey_question"] = std::string(10001, 'q');
       },
       kUnbound},
      {"B14 adaptations null", [](Json& c) { pack(c)["historical_request_adaptations"] = nullptr; }, kUnbound},
      {"B15 derivation schema", [](Json& c) { derivation(c)["schema_version"] = "v2"; }, kUnbound},
      {"B16 source evidence", [](Json& c) { derivation(c)["source_response_evidence_class"] = "x"; }, kUnbound},
      {"B17 upper-case digest",
       [](Json& c) {
         auto d = derivation(c)["source_pack_checksum_sha256"].get<std::string>();
         for (auto& ch : d) ch = static_cast<char>(std::toupper(ch));
         derivation(c)["source_pack_checksum_sha256"] = d;
       },
       kUnbound},
      {"B18 short digest", [](Json& c) { derivation(c)["request_set_checksum_sha256"] = "abc"; }, kUnbound},
      {"B19 29 boundaries 29 steps",
       [](Json& c) {
         boundaries(c).erase(0);  // removes ordinal 30
         pack(c)["steps"].erase(0);
       },
       kUnbound},
      {"B19 30 boundaries 31 steps", [](Json& c) { pack(c)["steps"].push_back(1); }, kUnbound},
      {"B20 no sources", [](Json& c) { pack(c)["recording_sources"] = Json::array(); }, kUnbound},
      {"B20 101 sources", [](Json& c) { pack(c)["recording_sources"] = Json(std::vector<int>(101, 1)); }, kUnbound},
      {"B20 100 sources", [](Json& c) { pack(c)["recording_sources"] = Json(std::vector<int>(100, 1)); }, nullptr},
      {"B21 30.0", [](Json& c) { expected(c)["initial_model_step_count"] = 30.0; }, kUnbound},
      {"B21 29", [](Json& c) { expected(c)["initial_model_step_count"] = 29; }, kUnbound},
      {"B22 string", [](Json& c) { expected(c)["targeted_repair_step_count"] = "0"; }, kUnbound},
      {"B23 only one digest", [](Json& c) { expected(c).erase("final_answer_text_sha256"); }, kUnbound},
      {"B23 different digests", [](Json& c) { expected(c)["final_answer_text_sha256"] = "x"; }, kUnbound},
      {"B23 neither digest",
       [](Json& c) {
         // Removing one digest fails, but with the final digest gone and the initial one a number,
         // the pair is treated as absent and the configuration passes.
         expected(c).erase("final_answer_text_sha256");
         expected(c)["initial_answer_text_sha256"] = 5;
       },
       nullptr},
      {"B24 pack checksum", [](Json& c) { pack(c)["pack_checksum_sha256"] = "not hex"; }, kUnbound},
      {"B25 repeated ordinal", [](Json& c) { boundaries(c)[3]["ordinal"] = boundaries(c)[4]["ordinal"]; }, kUnbound},
      {"B25 ordinal 31", [](Json& c) { boundaries(c)[0]["ordinal"] = 31; }, kUnbound},
      {"B25 ordinal 30.0", [](Json& c) { boundaries(c)[0]["ordinal"] = 30.0; }, kUnbound},
      {"B25 unknown code", [](Json& c) { boundaries(c)[5]["code"] = "backend_other"; }, kUnbound},
      {"B25 equal digests",
       [](Json& c) { boundaries(c)[7]["current_request_sha256"] = boundaries(c)[7]["source_normalized_request_sha256"]; },
       kUnbound},
      {"B25 element not object", [](Json& c) { boundaries(c)[9] = 1; }, kUnbound},
      // Rules are tested in order: a group-A failure wins over a group-B one.
      {"A5 before B5",
       [](Json& c) {
         c["connector_kind"] = "x";
         c["question"] = 1;
       },
       kInvalid},
  };
  // Read once, outside the loop: every case is checked against the same deployment the valid
  // configuration was built from.
  const auto deployment = *deployment_config();
  for (const auto& c : cases) {
    Json config = valid_config();
    c.apply(config);
    auto status = validate_recorded_journey(config, deployment);
    if (c.code == nullptr) {
      // On an unexpected refusal, the returned code is printed next to the case name.
      EXPECT_TRUE(status) << c.name << ": " << status.error().str();
    } else {
      // An unexpected success ends the test here, before error() is read.
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error(), c.code) << c.name;
    }
  }
}

class JourneyConfigCommand : public ::testing::Test {
 protected:
  // Resetting in TearDown keeps the process-wide argument from carrying into later tests.
  void TearDown() override { reset_journey_argument_for_testing(); }
  void use_path(const std::filesystem::path& p) {
    reset_journey_argument_for_testing();
    set_journey_argument({JourneyArgument::Kind::path, p.string()});
  }
  test::TempDir dir_;
};

TEST_F(JourneyConfigCommand, ArgumentStates) {
  reset_journey_argument_for_testing();
  // Three states: never set gives journey_argument_unavailable, an empty argument (not journey
  // mode) gives a JSON null, and --journey with no path gives journey_argument_invalid.
  EXPECT_EQ(journey_config().error(), "journey_argument_unavailable");
  set_journey_argument({});
  EXPECT_EQ(journey_config(), Json(nullptr));
  reset_journey_argument_for_testing();
  set_journey_argument(scan_journey_argument({"prog", "--journey"}));
  EXPECT_EQ(journey_config().error(), "journey_argument_invalid");
}

TEST_F(JourneyConfigCommand, ValidFileComesBackWhole) {
  const Json config = valid_config();
  test::write_file(dir_ / "j.json", json::write_compact(config));
  use_path(dir_ / "j.json");
  auto r = journey_config();
  ASSERT_TRUE(r) << r.error().str();
  // The result equals the whole file, unknown members included.
  EXPECT_EQ(*r, config);
  EXPECT_EQ((*r)["extra_member"]["kept"], true);
}

TEST_F(JourneyConfigCommand, FileEdgeCases) {
  const std::string valid = json::write_compact(valid_config());
  // Pads the valid JSON with trailing spaces up to an exact byte size; spaces keep it valid JSON,
  // so only the size decides the result.
  const auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  // 2,097,152 bytes is the largest file accepted; one byte more is refused.
  test::write_file(dir_ / "exact.json", padded(2'097'152));
  test::write_file(dir_ / "over.json", padded(2'097'153));
  test::write_file(dir_ / "bom.json", "\xEF\xBB\xBF" + valid);
  test::write_file(dir_ / "trailing.json", valid + " {}");
  test::write_file(dir_ / "broken.json", "{\"question\":");
  // Building the string with an explicit length of 3 keeps the NUL byte, which a plain literal
  // would cut off.
  test::write_file(dir_ / "nul.json", valid + std::string("\0{}", 3));
  test::write_file(dir_ / "valid.json", valid);
  // The link, the directory and the FIFO are all refused with journey_config_invalid, even though
  // the link's target is the valid file.
  ASSERT_EQ(::symlink((dir_ / "valid.json").c_str(), (dir_ / "link.json").c_str()), 0);
  std::filesystem::create_directory(dir_ / "folder.json");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);

  const struct {
    const char* name;
    std::optional<std::string> code;
  } cases[] = {
      {"valid.json", std::nullopt},
      {"exact.json", std::nullopt},
      {"over.json", "journey_config_invalid"},
      {"bom.json", "journey_config_invalid"},
      {"trailing.json", "journey_config_invalid"},
      {"broken.json", "journey_config_invalid"},
      {"nul.json", "journey_config_invalid"},
      {"link.json", "journey_config_invalid"},
      {"folder.json", "journey_config_invalid"},
      {"fifo.json", "journey_config_invalid"},
      {"missing.json", "journey_config_unavailable"},
  };
  // A missing file gives journey_config_unavailable; every refused file that exists gives
  // journey_config_invalid.
  for (const auto& c : cases) {
    use_path(dir_ / c.name);
    auto r = journey_config();
    if (c.code) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.code) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().str();
    }
  }
}

}  // namespace
}  // namespace norva::shell
