/*
 * Checks write_security_alarm_receipt and the two sidecar-failure adapters that call it. Each
 * alarm is a JSON file in security-alarms under the data folder, keys in alphabetical order, named
 * from the clock's milliseconds and the first 16 hex digits of the SHA-256 of its bytes. The model
 * and protocol arguments are checked against the contract manifest's catalogue, and a refused
 * argument writes nothing. The fixture starts each test with no injected manifest text and a fixed
 * clock, so names and recorded_at are predictable.
 */
#include "shell/security_alarm.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "shell/contract_manifest.hpp"
#include "shell_test_env.hpp"

namespace norva::shell {
namespace {

using connectors::SidecarFailure;

class SecurityAlarms : public ::testing::Test {
 protected:
  void SetUp() override {
    // FailedManifestCountsAsOutsideTheCatalogue injects its own text and restores this state.
    reset_contract_manifest_for_testing(std::nullopt);
    clock::set_source_for_testing(
        [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)); });
  }
  void TearDown() override { clock::set_source_for_testing({}); }

  std::filesystem::path folder() const { return folders_.norva_data() / "security-alarms"; }
  // Empty when the folder does not exist yet, which is the state after a refused write; order is
  // the directory iterator's.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder())) return names;
    for (const auto& e : std::filesystem::directory_iterator(folder())) names.push_back(e.path().filename().string());
    return names;
  }
  // Fails the test unless exactly one alarm exists, and returns its text, or an empty string when
  // there is none.
  std::string only_file() const {
    auto names = files();
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::string() : test::read_file(folder() / names[0]);
  }

  test::UserFolders folders_;
};

TEST_F(SecurityAlarms, FileBytesAndName) {
  // The last argument becomes filesystem_cleanup_failed; count, outcome and schema are not
  // arguments.
  ASSERT_TRUE(write_security_alarm_receipt("gpt-5.6-sol", "v2", "provider_tool_action", true));
  const auto names = files();
  ASSERT_EQ(names.size(), 1u);
  const std::string bytes = test::read_file(folder() / names[0]);
  EXPECT_EQ(bytes,
            "{\n"
            "  \"event_type\": \"provider_tool_action\",\n"
            "  \"filesystem_cleanup_failed\": true,\n"
            "  \"outcome\": \"turn_aborted_no_partial_result_accepted\",\n"
            "  \"protocol_version\": \"v2\",\n"
            "  \"recorded_at\": \"unix-ms:1700000000123\",\n"
            "  \"requested_model_identifier\": \"gpt-5.6-sol\",\n"
            "  \"schema_version\": \"norva-tool-action-alarm-v1\",\n"
            "  \"tool_action_count\": 1\n"
            "}");
  // For this clock the name is "1700000000123-" plus the first 16 hex digits of the file's digest
  // plus ".json".
  EXPECT_EQ(names[0], "1700000000123-" + digest::sha256_hex(bytes).substr(0, 16) + ".json");
}

TEST_F(SecurityAlarms, TheProgramsFolderMadeAgainIsPrivate) {
  // Removed during a run: made again as start-up makes it, whatever the umask.
  const test::ScopedUmask umask(022);
  // First the whole data folder, then only the alarms folder is removed; both levels must come
  // back as 0700 each time.
  for (const auto& removed : {folders_.norva_data(), folder()}) {
    std::filesystem::remove_all(removed);
    ASSERT_TRUE(write_security_alarm_receipt("gpt-5.6-sol", "v2", "provider_tool_action", false)) << removed;
    EXPECT_EQ(test::mode_of(folders_.norva_data()), 0700u) << removed;
    EXPECT_EQ(test::mode_of(folder()), 0700u) << removed;
  }
}

TEST_F(SecurityAlarms, ArgumentRules) {
  const struct {
    const char* name;
    std::string model, version, event;
    bool ok;
  } cases[] = {
      {"valid v3", "gpt-6-astra", "v3", "a", true},
      {"120-byte event", "gpt-5.6-sol", "v2", std::string(120, 'e'), true},
      {"model outside catalogue", "gpt-4", "v2", "x", false},
      {"model other case", "GPT-5.6-SOL", "v2", "x", false},
      {"version upper case", "gpt-5.6-sol", "V2", "x", false},
      {"version v4", "gpt-5.6-sol", "v4", "x", false},
      {"version trailing blank", "gpt-5.6-sol", "v2 ", "x", false},
      {"empty event", "gpt-5.6-sol", "v2", "", false},
      {"121-byte event", "gpt-5.6-sol", "v2", std::string(121, 'e'), false},
      {"event with slash", "gpt-5.6-sol", "v2", "a/b", false},
  };
  // The model must be in the catalogue exactly, case included; the version is lower-case v2 or v3;
  // the event is 1 to 120 bytes without a slash.
  for (const auto& c : cases) {
    // Cleared per case so an empty folder proves this case wrote nothing.
    std::filesystem::remove_all(folder());
    auto r = write_security_alarm_receipt(c.model, c.version, c.event, false);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "security_alarm_receipt_invalid") << c.name;
      EXPECT_TRUE(files().empty()) << c.name;
    }
  }
}

TEST_F(SecurityAlarms, FailedManifestCountsAsOutsideTheCatalogue) {
  // With this manifest text the catalogue cannot supply the model, and that is reported as an
  // ordinary invalid argument.
  reset_contract_manifest_for_testing(std::string("[]"));
  EXPECT_EQ(write_security_alarm_receipt("gpt-5.6-sol", "v2", "x", false).error(), "security_alarm_receipt_invalid");
  reset_contract_manifest_for_testing(std::nullopt);
}

TEST_F(SecurityAlarms, ClockBefore1970AndFolderInTheWay) {
  // Both a whole millisecond and a fraction of one before 1970 are refused.
  for (auto before : {std::chrono::microseconds(-5000), std::chrono::microseconds(-1)}) {
    // -1 µs would truncate toward zero to 0 ms, so the refusal shows the check sees
    // sub-millisecond times before the epoch.
    clock::set_source_for_testing([before] { return std::chrono::system_clock::time_point(before); });
    EXPECT_EQ(write_security_alarm_receipt("gpt-5.6-sol", "v2", "x", false),
              std::unexpected(ErrorCode("capability_receipt_time_invalid")))
        << before.count();
    EXPECT_TRUE(files().empty());
  }

  clock::set_source_for_testing([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(7)); });
  // A file where the folder should be.
  std::filesystem::create_directories(folders_.norva_data());
  // A plain file at the folder's path makes the write fail.
  test::write_file(folder(), "not a folder");
  EXPECT_EQ(write_security_alarm_receipt("gpt-5.6-sol", "v2", "x", false).error(),
            "security_alarm_receipt_write_failed");
}

TEST_F(SecurityAlarms, FolderWhereTheFileShouldGo) {
  // Same clock and content give the same name; a folder standing there fails the move.
  ASSERT_TRUE(write_security_alarm_receipt("gpt-5.6-sol", "v2", "x", false));
  const auto names = files();
  ASSERT_EQ(names.size(), 1u);
  std::filesystem::remove(folder() / names[0]);
  // A second write with the same clock and content picks this name, and the final move cannot
  // replace the folder.
  std::filesystem::create_directory(folder() / names[0]);
  EXPECT_EQ(write_security_alarm_receipt("gpt-5.6-sol", "v2", "x", false),
            std::unexpected(ErrorCode("security_alarm_receipt_write_failed")));
  EXPECT_TRUE(std::filesystem::is_directory(folder() / names[0]));
}

TEST_F(SecurityAlarms, SidecarFailureAdapters) {
  // Takes count before event and reorders into SidecarFailure's code, event, count, cleanup order.
  auto failure = [](std::string code, std::optional<std::uint64_t> count, std::optional<std::string> event,
                    std::optional<bool> cleanup) { return SidecarFailure{std::move(code), event, count, cleanup}; };
  const struct {
    const char* name;
    SidecarFailure f;
    std::optional<std::string> written_event;  // none: nothing written
    bool cleanup_flag;
  } cases[] = {
      {"count absent", failure("connector_tool_action_rejected", std::nullopt, "x", false), std::nullopt, false},
      {"count 0", failure("connector_tool_action_rejected", 0, "x", false), std::nullopt, false},
      {"count 2", failure("connector_tool_action_rejected", 2, "x", false), std::nullopt, false},
      {"other code", failure("connector_provider_failed", 1, "x", false), std::nullopt, false},
      {"valid event", failure("connector_tool_action_rejected", 1, "shell.exec", true), "shell.exec", true},
      {"event absent", failure("connector_tool_action_rejected", 1, std::nullopt, std::nullopt),
       "unknown_action_event", false},
      {"event empty", failure("connector_tool_action_rejected", 1, "", false), "unknown_action_event", false},
      {"event 121 bytes", failure("connector_tool_action_rejected", 1, std::string(121, 'a'), false),
       "unknown_action_event", false},
      {"event 120 bytes", failure("connector_tool_action_rejected", 1, std::string(120, 'a'), false),
       std::string(120, 'a'), false},
      {"event with blank", failure("connector_tool_action_rejected", 1, "a b", false), "unknown_action_event", false},
      {"event non-ASCII", failure("connector_tool_action_rejected", 1, "\xC3\xA9", false), "unknown_action_event",
       false},
  };
  connectors::ConnectorInvocation invocation;
  invocation.required_model_revision = "gpt-6-astra";
  invocation.protocol_version = "v2";
  for (const auto& c : cases) {
    // Only connector_tool_action_rejected with a count of exactly 1 writes an alarm. An event that
    // is absent, empty, over 120 bytes, or has blanks or non-ASCII bytes becomes
    // unknown_action_event, and absent cleanup becomes false.
    for (bool capability : {false, true}) {
      std::filesystem::remove_all(folder());
      auto r = capability ? record_capability_tool_action_alarm("gpt-5.6-sol", c.f)
                          : record_tool_action_alarm(invocation, c.f);
      // Both adapters report success even when nothing is written.
      ASSERT_TRUE(r) << c.name;
      if (!c.written_event) {
        EXPECT_TRUE(files().empty()) << c.name;
        continue;
      }
      auto alarm = json::read_strict(only_file());
      ASSERT_TRUE(alarm) << c.name;
      EXPECT_EQ((*alarm)["event_type"], *c.written_event) << c.name;
      EXPECT_EQ((*alarm)["filesystem_cleanup_failed"], c.cleanup_flag) << c.name;
      EXPECT_EQ((*alarm)["tool_action_count"], 1);
      // The plain adapter takes model and protocol from the invocation; the capability adapter
      // takes its model argument and records v3.
      EXPECT_EQ((*alarm)["requested_model_identifier"], capability ? "gpt-5.6-sol" : "gpt-6-astra");
      EXPECT_EQ((*alarm)["protocol_version"], capability ? "v3" : "v2");
    }
  }
}

}  // namespace
}  // namespace norva::shell
