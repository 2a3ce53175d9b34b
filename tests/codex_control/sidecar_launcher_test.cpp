/*
 * Tests the sidecar launcher pieces against a scripted fake sidecar: default limits, how
 * locate_codex_sidecar_beside picks the program, the environment the built command passes, and how
 * await_sidecar_output handles output limits, deadlines, failure reports and the child's process
 * group. The Launcher fixture locates the program, builds its command, replaces its arguments with
 * one sub-command and spawns it with the chosen stdin and stdout modes. Each test hands the child
 * to await_sidecar_output with a deadline, a timeout code and an output limit. Scenarios are set
 * before start, because the fake reads them when it is launched.
 */
#include "codex_control/sidecar_launcher.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "codex_control/codex_fixture.hpp"
#include "platform/json.hpp"

namespace norva::codex {
namespace {

using namespace std::chrono_literals;
using fixture::Scenario;

class Launcher : public fixture::CodexTest {
 protected:
  // Any arguments the built command had are replaced by the single sub-command. The fake looks up
  // its scenario entry by that name, and the tests use "*" for any sub-command.
  process::Child start(const std::string& sub_command, process::Stdio out = process::Stdio::pipe,
                       process::Stdio in = process::Stdio::null) {
    auto program = locate_codex_sidecar();
    EXPECT_TRUE(program);
    auto command = build_sidecar_command(*program);
    command.args = {sub_command};
    command.stdin_mode = in;
    command.stdout_mode = out;
    auto child = process::spawn(command);
    EXPECT_TRUE(child);
    return std::move(*child);
  }
};

TEST(CodexLimitsDefaults, AreTheProductValues) {
  const CodexLimits limits;
  EXPECT_EQ(limits.home_command, 40s);
  EXPECT_EQ(limits.logout, 45s);
  EXPECT_EQ(limits.session_close, 75s);
  EXPECT_EQ(limits.capability, 120s);
  EXPECT_EQ(limits.prepare, 180s);
  EXPECT_EQ(limits.max_exchange, 14460s);
  // With no override in this plain test, codex_limits() gives the same default.
  EXPECT_EQ(codex_limits().max_exchange, 14460s);
}

TEST(LocateSidecar, MissingOrNotARegularFile) {
  test::TempDir dir;
  EXPECT_EQ(locate_codex_sidecar_beside(dir / "program").error(), kOfficialRuntimeUnavailable);
  // A folder with the sidecar's name is rejected, just like a missing file.
  std::filesystem::create_directory(dir / "norva-codex-sidecar");
  EXPECT_EQ(locate_codex_sidecar_beside(dir / "program").error(), kOfficialRuntimeUnavailable);
  // A bare program name with no folder is rejected too.
  EXPECT_EQ(locate_codex_sidecar_beside("program").error(), kOfficialRuntimeUnavailable);

  test::TempDir linked;
  test::FakeSidecar fake;
  // A symlink to a regular file is accepted and returned as the link path; a symlink to a folder
  // is rejected.
  std::filesystem::create_symlink(fake.program(), linked / "norva-codex-sidecar");
  EXPECT_EQ(locate_codex_sidecar_beside(linked / "program").value(), linked / "norva-codex-sidecar");
  test::TempDir to_folder;
  std::filesystem::create_symlink(dir / "norva-codex-sidecar", to_folder / "norva-codex-sidecar");
  EXPECT_EQ(locate_codex_sidecar_beside(to_folder / "program").error(), kOfficialRuntimeUnavailable);
}

TEST(LocateSidecar, BesideTheRunningProgram) {
  // The real rule looks beside this test program, where the build may have placed the
  // real sidecar: it finds exactly that file, or none.
  set_sidecar_folder_for_testing({});
  const auto beside = test::build_dir() / "norva-codex-sidecar";
  auto found = locate_codex_sidecar();
  if (std::filesystem::is_regular_file(beside)) {
    ASSERT_TRUE(found) << found.error().str();
    EXPECT_EQ(std::filesystem::canonical(*found), std::filesystem::canonical(beside));
  } else {
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), kOfficialRuntimeUnavailable);
  }
}

TEST_F(Launcher, EnvironmentIsClearedToTheDocumentedList) {
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  test::ScopedEnv home("HOME", "/home/someone");
  test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv temp("TMPDIR", "/tmp/x y");
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  // Variables off the list, such as the API key and APPDATA, must not reach the sidecar.
  // XDG_DATA_HOME and XDG_RUNTIME_DIR are unset and do not appear in the dump.
  test::ScopedEnv secret("OPENAI_API_KEY", "sk-must-not-leak");
  test::ScopedEnv appdata("APPDATA", "C:\\Users");
  sidecar_.set_scenario(Scenario{{"status", {{"stdout_dump", true}}}});
  // The 65,536-byte limit leaves room for the dump.
  auto run = await_sidecar_output(start("status"), 5s, "t", 65536);
  ASSERT_TRUE(run) << run.error().str();
  EXPECT_EQ(run->exit_code, 0u);
  auto dump = nlohmann::json::parse(run->output);
  EXPECT_EQ(dump["argv"], (nlohmann::json{sidecar_.program().string(), "status"}));
  // XDG_CONFIG_HOME comes from the fixture's roaming folder, and TMPDIR passes through with its
  // space intact.
  const nlohmann::json expected = {{"PATH", "/usr/bin:/bin"},
                                           {"HOME", "/home/someone"},
                                           {"XDG_CONFIG_HOME", roaming_.path().string()},
                                           {"TMPDIR", "/tmp/x y"},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}};
  EXPECT_EQ(dump["env"], expected);
}

TEST_F(Launcher, OutputLimitAndOneByteMore) {
  struct Case {
    long long bytes;
    std::size_t limit;
    bool ok;
  };
  // Each limit is checked with exactly the limit, which passes, and one byte over, which fails
  // with kResponseTooLarge. 0 bytes also passes.
  const Case cases[] = {{0, 4096, true}, {4096, 4096, true}, {4097, 4096, false}, {200000, 200000, true},
                        {200001, 200000, false}};
  for (const auto& c : cases) {
    sidecar_.set_scenario(Scenario{{"run", {{"stdout_bytes", c.bytes}}}});
    auto run = await_sidecar_output(start("run"), 5s, "t", c.limit);
    if (c.ok) {
      ASSERT_TRUE(run) << c.bytes;
      // Output comes back byte for byte, as the fake's run of x characters.
      EXPECT_EQ(run->output, std::string(static_cast<std::size_t>(c.bytes), 'x'));
      EXPECT_EQ(run->exit_code, 0u);
    } else {
      EXPECT_EQ(run.error(), kResponseTooLarge) << c.bytes;
    }
  }
}

TEST_F(Launcher, TooMuchOutputFromAChildThatKeepsRunningIsATimeout) {
  // 5,000 bytes is over the 4,096-byte limit, but the child keeps running, so the caller's timeout
  // code is returned instead of kResponseTooLarge.
  sidecar_.set_scenario(Scenario{{"run", {{"stdout_bytes", 5000}, {"hang", true}}}});
  EXPECT_EQ(await_sidecar_output(start("run"), 300ms, "connector_sidecar_timeout", 4096).error(),
            "connector_sidecar_timeout");
}

TEST_F(Launcher, ChildThatNeverExitsIsKilledWithItsProcessGroup) {
  // The sidecar leaves an orphan in its group, writes partial output and hangs. Both null and
  // piped stdin are tried.
  sidecar_.set_scenario(Scenario{{"*", {{"spawn_orphan", true}, {"stdout", "partial"}, {"hang", true}}}});
  for (auto in : {process::Stdio::null, process::Stdio::pipe}) {
    auto child = start("capability", process::Stdio::pipe, in);
    const pid_t pid = child.pid();
    // At the deadline the given code is returned, and the sidecar and its orphan must both be gone
    // because they share the group.
    auto run = await_sidecar_output(std::move(child), 300ms, "connector_codex_runtime_cleanup_timeout", 65536);
    EXPECT_EQ(run.error(), "connector_codex_runtime_cleanup_timeout");
    auto starts = sidecar_.starts();
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.back()["pgid"], pid);  // the sidecar leads its own group
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_TRUE(test::process_gone(starts.back()["orphan_pid"].get<pid_t>()));
  }
}

TEST_F(Launcher, ChildThatExitsLeavesNothingOfItsGroupBehind) {
  sidecar_.set_scenario(Scenario{{"*", {{"spawn_orphan", true}, {"exit", 0}}}});
  // After a normal exit too, the orphan left in the group must be gone.
  auto run = await_sidecar_output(start("logout"), 5s, "t", 65536);
  ASSERT_TRUE(run);
  EXPECT_TRUE(test::process_gone(sidecar_.starts().back()["orphan_pid"].get<pid_t>()));
}

TEST_F(Launcher, FailureReportAndExitCode) {
  struct Case {
    std::string report;
    std::string code;
  };
  const std::string long_code = "connector_" + std::string(110, 'a');  // 120 bytes
  // Only one object whose string error_code starts with connector_, is 10 to 120 bytes long and
  // has no capital or hyphen passes. Anything else, including a number, text that is not JSON or
  // no output, maps to connector_sidecar_failed.
  const Case cases[] = {
      {R"({"error_code":"connector_auth_required"})", "connector_auth_required"},
      {R"({"error_code":"connector_"})", "connector_"},  // 10 bytes passes
      {R"({"error_code":")" + long_code + R"("})", long_code},
      {R"({"error_code":")" + long_code + R"(b"})", "connector_sidecar_failed"},
      {R"({"error_code":"connector_Auth"})", "connector_sidecar_failed"},
      {R"({"error_code":"auth_required_x"})", "connector_sidecar_failed"},
      {R"({"error_code":"connector_a-b"})", "connector_sidecar_failed"},
      {R"({"error_code":5})", "connector_sidecar_failed"},
      {"not json", "connector_sidecar_failed"},
      {"", "connector_sidecar_failed"},
  };
  for (const auto& c : cases) {
    sidecar_.set_scenario(Scenario{{"run", {{"stdout", c.report}, {"exit", 3}}}});
    auto run = await_sidecar_output(start("run"), 5s, "t", 65536);
    // A non-zero exit is not an error from await_sidecar_output: output and exit code are
    // returned, and the report is read separately.
    ASSERT_TRUE(run) << c.report;
    EXPECT_EQ(run->exit_code, 3u);
    EXPECT_EQ(run->output, c.report);
    EXPECT_EQ(sidecar_failure_code(run->output), c.code) << c.report;
  }
}

TEST_F(Launcher, NoOutputPipeFailsAtOnceAndKillsTheChild) {
  sidecar_.set_scenario(Scenario{{"*", {{"hang", true}}}});
  auto child = start("status", process::Stdio::null);
  const pid_t pid = child.pid();
  const auto before = std::chrono::steady_clock::now();
  // With no output pipe, the call fails with kSidecarFailed at once instead of waiting out the 30
  // s deadline, and the hanging child is killed.
  EXPECT_EQ(await_sidecar_output(std::move(child), 30s, "t", 10).error(), kSidecarFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(test::process_gone(pid));
}

TEST_F(Launcher, ChildReadingItsInputToTheEndIsNotLeftWaiting) {
  sidecar_.set_scenario(Scenario{{"run", {{"read_stdin", true}, {"stdout", "{}"}}}});
  // A child that reads stdin to its end finishes only once that input is closed, so success shows
  // the wait does not leave stdin open.
  auto run = await_sidecar_output(start("run", process::Stdio::pipe, process::Stdio::pipe), 5s, "t", 100);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output, "{}");
}

TEST_F(Launcher, CompletionAtTheDeadlineWins) {
  // A child that is done long before a zero deadline is looked at still wins the tie.
  sidecar_.set_scenario(Scenario{{"*", {{"stdout", "ok"}}}});
  auto child = start("status");
  // The child has ended before the call, so the zero deadline finds it already done.
  ASSERT_TRUE(child.wait_for(5000ms));
  auto run = await_sidecar_output(std::move(child), 0ns, "t", 100);
  ASSERT_TRUE(run) << run.error().str();
  EXPECT_EQ(run->output, "ok");
}

}  // namespace
}  // namespace norva::codex
