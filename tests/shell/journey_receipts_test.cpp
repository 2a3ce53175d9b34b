/*
 * Checks the journey-mode record commands against shared process state: a journey argument cell, a
 * flag saying a receipt was written, and an injectable clock. Each test starts from a path
 * argument, so the commands act, and files land in the per-test data folder.
 * record_journey_receipt validates, writes journey-receipt.json and sets the flag, while the
 * failure writers write journey-failure.json and leave the flag alone. close_recorded_journey and
 * journey_exit_guard then depend on whether a receipt was recorded. The argument states none,
 * unset and malformed decide which commands are refused.
 */
#include "shell/journey_receipts.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "shell/journey_argument.hpp"
#include "shell/journey_exit_guard.hpp"
#include "shell_test_env.hpp"

namespace norva::shell {
namespace {

using json::Json;

// Stands in for the app so tests see the exit codes that close and the exit guard request, in call
// order, without ending the process.
struct RecordingApp : framework::AppHandle {
  std::vector<int> exits;
  void exit(int code) override { exits.push_back(code); }
};

class JourneyReceipts : public ::testing::Test {
 protected:
  // Every test begins in journey mode with a path argument; tests that need another state call
  // enter again.
  void SetUp() override { enter(JourneyArgument{JourneyArgument::Kind::path, "/some/journey.json"}); }
  // The argument cell, the written flag and the clock source outlive a test, so they are cleared
  // here or the next test would inherit them.
  void TearDown() override {
    reset_journey_argument_for_testing();
    reset_journey_receipt_written_for_testing();
    clock::set_source_for_testing({});
  }
  // nullopt leaves the cell unset, which the commands tell apart from an explicit empty
  // JourneyArgument meaning no journey; the flag is cleared too so an earlier case's receipt does
  // not count.
  void enter(std::optional<JourneyArgument> cell) {
    reset_journey_argument_for_testing();
    reset_journey_receipt_written_for_testing();
    if (cell) set_journey_argument(*cell);
  }
  // Points HOME and the XDG folders into a temporary folder for the test's life, which makes
  // norva_data() the folder receipts are written to.
  test::UserFolders folders_;
};

TEST_F(JourneyReceipts, TheProgramsFolderMadeAgainIsPrivate) {
  // Removed during a run: made again as start-up makes it, whatever the umask.
  const test::ScopedUmask umask(022);
  std::filesystem::remove_all(folders_.norva_data());
  ASSERT_TRUE(record_journey_receipt(test::valid_journey_receipt()));
  // Under umask 022 a plain new folder would get 0755, so 0700 shows the writer sets the mode
  // itself.
  EXPECT_EQ(test::mode_of(folders_.norva_data()), 0700u);
}

TEST_F(JourneyReceipts, ReceiptFileBytes) {
  // Given in another member order: the file follows the record's order.
  Json shuffled = Json::object();
  const Json v = test::valid_journey_receipt();
  // Reinserts the members from last to first so the input order differs from the order the file
  // must show.
  for (auto it = v.rbegin(); it != v.rend(); ++it) shuffled[it.key()] = it.value();
  auto path = record_journey_receipt(shuffled);
  ASSERT_TRUE(path) << path.error().str();
  // The name is fixed, so a later receipt replaces this file, as checked at the end of the test.
  EXPECT_EQ(*path, (folders_.norva_data() / "journey-receipt.json").string());
  // Exact bytes: two-space indent, the eight fields in the record's order, no trailing newline.
  EXPECT_EQ(test::read_file(*path),
            "{\n"
            "  \"schema_version\": \"norva-windows-journey-receipt-v1\",\n"
            "  \"case_id\": \"123e4567-e89b-12d3-a456-426614174000\",\n"
            "  \"final_state\": \"CANDIDATE_COMPLETED\",\n"
            "  \"disposition\": \"candidate_answered\",\n"
            "  \"connector_kind\": \"fake_local\",\n"
            "  \"exported\": true,\n"
            "  \"export_path_present\": true,\n"
            "  \"completed_at\": \"2026-03-01T10:11:12.345Z\"\n"
            "}");
  EXPECT_TRUE(journey_receipt_written());
  // The temporary name must not survive a successful write.
  EXPECT_FALSE(std::filesystem::exists(folders_.norva_data() / "journey-receipt.json.tmp"));

  // The array form in table order is the same record; a later receipt replaces the file.
  Json array = Json::array();
  const Json ordered = test::valid_journey_receipt();
  // Positional form: values only, in the same order as the object's fields, so index 1 holds
  // case_id.
  for (const auto& [k, val] : ordered.items()) array.push_back(val);
  // Upper-case hex is accepted for case_id, and it makes the replaced text easy to find.
  array[1] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  ASSERT_TRUE(record_journey_receipt(array));
  EXPECT_NE(test::read_file(*path).find("AAAAAAAA-BBBB"), std::string::npos);
}

TEST_F(JourneyReceipts, ReceiptValueRules) {
  const struct {
    const char* key;
    Json value;
    bool ok;
  } cases[] = {
      {"case_id", "123E4567-E89B-12D3-A456-426614174000", true},
      {"case_id", "123e4567e-89b-12d3-a456-426614174000", false},
      {"case_id", "123e4567-e89b-12d3-a456-42661417400", false},
      {"case_id", "123e4567-e89b-12d3-a456-4266141740000", false},
      {"case_id", "123e4567-e89b-12d3-a456-42661417400g", false},
      {"completed_at", "2026-13-01T10:11:12.345Z", true},
      {"completed_at", "2026-03-01T10:11:12Z", false},
      {"completed_at", "2026-03-01T10:11:12.345+01:00", false},
      {"completed_at", "2026-03-01T10:11:12.34Z", false},
      {"completed_at", "2026-03-01T10:11:12.3456Z", false},
      {"completed_at", "2026-03-01 10:11:12.345Z", false},
      {"schema_version", "norva-windows-journey-receipt-v2", false},
      {"final_state", "candidate_completed", false},
      {"disposition", "answered", false},
      {"connector_kind", "openai_api", false},
      {"exported", false, false},
      {"export_path_present", false, false},
  };
  // case_id must be 8-4-4-4-12 hex digits of either case; completed_at is checked by shape only
  // (month 13 passes) and needs a T, exactly three fraction digits and Z; both booleans must be
  // true; the other string fields must match exactly, case included.
  for (const auto& c : cases) {
    Json r = test::valid_journey_receipt();
    r[c.key] = c.value;
    auto path = record_journey_receipt(r);
    EXPECT_EQ(path.has_value(), c.ok) << c.key << "=" << c.value.dump();
    if (!c.ok) {
      // Every refusal here uses one code, whichever field is wrong.
      EXPECT_EQ(path.error(), "journey_receipt_invalid") << c.key;
    }
  }
  // Accepted cases above set the flag, so it is cleared before showing that a refusal leaves it
  // false.
  reset_journey_receipt_written_for_testing();
  Json bad = test::valid_journey_receipt();
  bad["disposition"] = "x";
  EXPECT_FALSE(record_journey_receipt(bad));
  EXPECT_FALSE(journey_receipt_written());  // a failed write leaves the flag alone
}

TEST_F(JourneyReceipts, ReaderRulesOfTheArgument) {
  // Builds a copy of the valid receipt with one change applied.
  auto with = [](auto change) {
    Json r = test::valid_journey_receipt();
    change(r);
    return r;
  };
  Json array = Json::array();
  const Json ordered = test::valid_journey_receipt();
  for (const auto& [k, val] : ordered.items()) array.push_back(val);
  const struct {
    const char* name;
    Json value;
    bool accepted;
  } cases[] = {
      {"object", test::valid_journey_receipt(), true},
      {"array in order", array, true},
      {"ninth key", with([](Json& r) { r["extra"] = 1; }), false},
      {"missing key", with([](Json& r) { r.erase("completed_at"); }), false},
      {"exported as string", with([](Json& r) { r["exported"] = "true"; }), false},
      {"null for a string", with([](Json& r) { r["case_id"] = nullptr; }), false},
      {"array of seven", Json(std::vector<Json>(array.begin(), array.end() - 1)), false},
      {"array with a swapped type",
       [&] {
         Json a = array;
         // Index 5 holds exported; a string there breaks the type rule just as in the object form.
         a[5] = "true";
         return a;
       }(),
       false},
      {"string", Json("receipt"), false},
  };
  for (const auto& c : cases) {
    // The checker returns an error text on refusal and nothing on acceptance, hence the negation.
    EXPECT_EQ(!check_journey_receipt_record(c.value).has_value(), c.accepted) << c.name;
  }
  // The message names the unknown key in backticks.
  EXPECT_NE(check_journey_receipt_record(with([](Json& r) { r["extra"] = 1; }))->find("unknown field `extra`"),
            std::string::npos);
}

TEST_F(JourneyReceipts, ArgumentStatesOfTheCommands) {
  RecordingApp app;
  // An empty argument means no journey: all three commands refuse with journey_mode_required.
  enter(JourneyArgument{});  // none
  EXPECT_EQ(record_journey_receipt(test::valid_journey_receipt()).error(), "journey_mode_required");
  EXPECT_EQ(record_journey_failure("startup", "x").error(), "journey_mode_required");
  EXPECT_EQ(close_recorded_journey(app, false).error(), "journey_mode_required");
  enter(std::nullopt);  // unset
  // Unset: only the receipt writer reports the argument as unavailable; the other two still ask
  // for journey mode.
  EXPECT_EQ(record_journey_receipt(test::valid_journey_receipt()).error(), "journey_argument_unavailable");
  EXPECT_EQ(record_journey_failure("startup", "x").error(), "journey_mode_required");
  EXPECT_EQ(close_recorded_journey(app, false).error(), "journey_mode_required");
  EXPECT_TRUE(app.exits.empty());
  // A malformed --journey still means journey mode: receipts are refused with the argument's
  // error, but failures can be recorded and close exits.
  enter(scan_journey_argument({"prog", "--journey", "--x"}));  // malformed: still journey mode
  EXPECT_EQ(record_journey_receipt(test::valid_journey_receipt()).error(), "journey_argument_invalid");
  EXPECT_TRUE(record_journey_failure("sign_in", "some_code"));
  EXPECT_TRUE(close_recorded_journey(app, false));
  // Only the malformed-state close reached the app; the earlier refusals requested no exit.
  EXPECT_EQ(app.exits, std::vector<int>{1});
}

TEST_F(JourneyReceipts, FailureReceipt) {
  // 1234567 ms after the epoch is written as failed_at "unix-ms:1234567".
  clock::set_source_for_testing(
      [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567)); });
  auto path = record_journey_failure("targeted_repair", "connector_runtime_busy");
  ASSERT_TRUE(path) << path.error().str();
  EXPECT_EQ(*path, (folders_.norva_data() / "journey-failure.json").string());
  EXPECT_EQ(test::read_file(*path),
            "{\n"
            "  \"schema_version\": \"norva-windows-journey-failure-v1\",\n"
            "  \"stage\": \"targeted_repair\",\n"
            "  \"error_code\": \"connector_runtime_busy\",\n"
            "  \"outcome\": \"failed\",\n"
            "  \"failed_at\": \"unix-ms:1234567\"\n"
            "}");
  // Writing a failure does not set the receipt flag.
  EXPECT_FALSE(journey_receipt_written());

  const struct {
    std::string stage, code;
    bool ok;
  } cases[] = {
      {"capability_check", std::string(120, 'a'), true},
      {"startup", "a.b_c:d-E9", true},
      {"Startup", "x", false},
      {"sign-in", "x", false},
      {"startup", "", false},
      {"startup", std::string(121, 'a'), false},
      {"startup", "has blank", false},
      {"startup", "caf\xC3\xA9", false},
  };
  // Stage must match exactly, lower case with underscores; the code is 1 to 120 bytes of ASCII
  // letters, digits and . _ : -, so blanks and non-ASCII bytes are refused.
  for (const auto& c : cases) {
    auto r = write_journey_failure(c.stage, c.code);
    EXPECT_EQ(r.has_value(), c.ok) << c.stage << " / " << c.code;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "journey_failure_receipt_invalid");
    }
  }

  clock::set_source_for_testing([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)); });
  // A time before the epoch is refused with the capability receipt time code.
  EXPECT_EQ(write_journey_failure("startup", "x").error(), "capability_receipt_time_invalid");
}

TEST_F(JourneyReceipts, FolderWhereTheFileShouldGo) {
  std::filesystem::create_directories(folders_.norva_data() / "journey-receipt.json");
  std::filesystem::create_directories(folders_.norva_data() / "journey-failure.json");
  // A folder at the target name makes the final write fail, and the flag stays false.
  EXPECT_EQ(record_journey_receipt(test::valid_journey_receipt()).error(), "journey_receipt_write_failed");
  EXPECT_FALSE(journey_receipt_written());
  EXPECT_EQ(write_journey_failure("startup", "x").error(), "journey_receipt_write_failed");
}

TEST_F(JourneyReceipts, CloseNeedsAReceiptForSuccess) {
  RecordingApp app;
  // A success close needs a receipt from this run; without one it is refused and no exit is
  // requested.
  EXPECT_EQ(close_recorded_journey(app, true).error(), "journey_receipt_required");
  ASSERT_TRUE(write_journey_failure("startup", "x"));
  // A failure file does not count as a receipt.
  EXPECT_EQ(close_recorded_journey(app, true).error(), "journey_receipt_required");
  EXPECT_TRUE(app.exits.empty());
  ASSERT_TRUE(close_recorded_journey(app, false));
  ASSERT_TRUE(record_journey_receipt(test::valid_journey_receipt()));
  ASSERT_TRUE(close_recorded_journey(app, true));
  // Exits in call order: 1 from the failure close, 0 from the success close.
  EXPECT_EQ(app.exits, (std::vector<int>{1, 0}));
}

TEST_F(JourneyReceipts, ExitGuardTable) {
  const JourneyArgument path{JourneyArgument::Kind::path, "/j.json"};
  const JourneyArgument malformed{JourneyArgument::Kind::argument_error, "journey_argument_invalid"};
  const struct {
    const char* name;
    std::optional<JourneyArgument> cell;
    bool receipt;
    std::optional<int> code;
    bool guard_acts;
  } cases[] = {
      {"journey, no receipt, no code", path, false, std::nullopt, true},
      {"journey, no receipt, code 0", path, false, 0, true},
      {"malformed argument, no code", malformed, false, std::nullopt, true},
      {"journey, no receipt, code 1", path, false, 1, false},
      {"journey, receipt, no code", path, true, std::nullopt, false},
      {"journey, receipt, code 0", path, true, 0, false},
      {"no journey", JourneyArgument{}, false, std::nullopt, false},
      {"cell unset", std::nullopt, false, std::nullopt, false},
  };
  // The guard acts only in journey mode (path or malformed) with no receipt and an exit code that
  // is absent or 0; code 1 passes, and no journey or an unset cell is ignored.
  for (const auto& c : cases) {
    enter(c.cell);
    // Removed per case so the existence check reflects only this case.
    std::filesystem::remove(folders_.norva_data() / "journey-failure.json");
    if (c.receipt) {
      ASSERT_TRUE(record_journey_receipt(test::valid_journey_receipt())) << c.name;
    }
    RecordingApp app;
    framework::RunEvent event{framework::RunEvent::Kind::exit_requested, c.code};
    journey_exit_guard(app, event);
    EXPECT_EQ(event.exit_prevented, c.guard_acts) << c.name;
    // Acting means preventing the request, writing a startup failure and asking for exit 1 itself.
    EXPECT_EQ(app.exits, c.guard_acts ? std::vector<int>{1} : std::vector<int>{}) << c.name;
    const auto failure = folders_.norva_data() / "journey-failure.json";
    EXPECT_EQ(std::filesystem::exists(failure), c.guard_acts) << c.name;
    if (c.guard_acts) {
      const std::string text = test::read_file(failure);
      EXPECT_NE(text.find("\"stage\": \"startup\""), std::string::npos);
      EXPECT_NE(text.find("\"error_code\": \"journey_receipt_missing_on_exit\""), std::string::npos);
    }
  }
  // Other events are ignored.
  enter(path);
  RecordingApp app;
  framework::RunEvent ready{framework::RunEvent::Kind::ready, std::nullopt};
  // Only exit requests are guarded; a ready event changes nothing.
  journey_exit_guard(app, ready);
  EXPECT_TRUE(app.exits.empty());
}

}  // namespace
}  // namespace norva::shell
