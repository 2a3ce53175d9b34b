// The journey exit guard and the shell commands in the real programs: the command
// host (end of input is the window's close request) and, under a display, the desktop
// program closed by SIGTERM (which its event loop treats as the window's close request).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "shell_test_env.hpp"

namespace norva::shell {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The exit code, plus each output line that parsed as JSON.
struct HostRun {
  int exit_code;
  std::vector<Json> replies;
};

// Runs the command host with the given request lines; user folders from `folders`.
HostRun run_host(const test::UserFolders& folders, std::vector<std::string> extra_args,
                 const std::vector<Json>& requests) {
  std::vector<std::string> argv = {(test::build_dir() / "norva-command-host").string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  test::ProcessOptions options;
  options.env = test::current_environment();
  // HOME and the XDG data and config folders point into the test's own folders, so receipts and
  // failure files land where the test reads them.
  options.env["HOME"] = (folders.root() / "home").string();
  options.env["XDG_DATA_HOME"] = (folders.root() / "data").string();
  options.env["XDG_CONFIG_HOME"] = (folders.root() / "config").string();
  // Each request is sent as one compact JSON line on stdin.
  for (const auto& r : requests) options.stdin_text += json::write_compact(r) + "\n";
  auto result = test::run_process(argv, options);
  HostRun run{result.exit_code, {}};
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines that are not strict JSON are skipped, so only replies are kept.
    if (auto j = json::read_strict(line)) run.replies.push_back(*j);
  }
  return run;
}

Json request(int id, const char* cmd, Json args = Json::object()) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

TEST(JourneyExitGuardProcess, ClosingWithoutAReceiptWritesTheFailureAndExits1) {
  test::UserFolders folders;
  for (auto args :
       {std::vector<std::string>{"--journey", "/nonexistent/journey.json"}, std::vector<std::string>{"--journey"}}) {
    // Cleared between the two argument forms, so the second run must write its own failure file.
    std::filesystem::remove_all(folders.norva_data() / "journey-failure.json");
    auto run = run_host(folders, args, {});
    // A missing journey file and --journey without a path both end with exit code 1 and a
    // startup-stage failure receipt when closed without a receipt.
    EXPECT_EQ(run.exit_code, 1);
    auto failure = json::read_strict(test::read_file(folders.norva_data() / "journey-failure.json"));
    ASSERT_TRUE(failure);
    EXPECT_EQ((*failure)["stage"], "startup");
    EXPECT_EQ((*failure)["error_code"], "journey_receipt_missing_on_exit");
    EXPECT_EQ((*failure)["outcome"], "failed");
  }
}

TEST(JourneyExitGuardProcess, WithAReceiptTheCloseExits0) {
  test::UserFolders folders;
  auto run = run_host(folders, {"--journey", "/nonexistent/journey.json"},
                      {request(1, "record_journey_receipt", {{"receipt", test::valid_journey_receipt()}})});
  ASSERT_EQ(run.replies.size(), 1u);
  // The success reply is the path the receipt was written to.
  EXPECT_EQ(run.replies[0]["ok"], (folders.norva_data() / "journey-receipt.json").string());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(folders.norva_data() / "journey-failure.json"));
}

TEST(JourneyExitGuardProcess, UnsuccessfulCloseExits1WithoutAFailureReceipt) {
  test::UserFolders folders;
  // Closing with successful set to false gives exit 1 but, unlike a close without a receipt,
  // writes no failure file.
  auto run =
      run_host(folders, {"--journey", "/x.json"}, {request(1, "close_recorded_journey", {{"successful", false}})});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(folders.norva_data() / "journey-failure.json"));
}

TEST(JourneyExitGuardProcess, OutsideJourneyModeTheCloseExits0) {
  test::UserFolders folders;
  auto run = run_host(folders, {}, {});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(folders.norva_data() / "journey-failure.json"));
}

TEST(ShellCommandsProcess, RepliesThroughTheCommandHost) {
  test::UserFolders folders;
  Json bad_receipt = test::valid_journey_receipt();
  // Setting exported to the string "true" is what makes request 7 fail argument checking.
  bad_receipt["exported"] = "true";
  auto run = run_host(
      folders, {},
      {request(1, "deployment_config"), request(2, "journey_config"),
       request(3, "export_memorandum", {{"caseId", "case-7"}, {"content", "{}"}}),
       request(4, "export_professional_memo", {{"caseId", "c"}, {"revision", 0}, {"format", "json"}, {"content", "x"}}),
       request(5, "open_external_https", {{"url", "http://example.com"}}),
       request(6, "record_journey_receipt", {{"receipt", test::valid_journey_receipt()}}),
       request(7, "record_journey_receipt", {{"receipt", bad_receipt}}),
       request(8, "close_recorded_journey", {{"successful", true}})});
  ASSERT_EQ(run.replies.size(), 8u);
  std::map<int, Json> by_id;
  for (const auto& r : run.replies) by_id[r["id"].get<int>()] = r;
  // Outside journey mode: deployment_config gives a three-member object, journey_config gives
  // null, the export gives the written path, and the receipt and close commands report
  // journey_mode_required.
  const Json config = by_id[1]["ok"];
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config.size(), 3u);
  EXPECT_EQ(config.begin().key(), "serviceOrigin");
  EXPECT_EQ(by_id[2]["ok"], nullptr);
  ASSERT_TRUE(by_id[3]["ok"].is_string());
  EXPECT_EQ(test::read_file(by_id[3]["ok"].get<std::string>()), "{}");
  EXPECT_EQ(by_id[4]["err"], "export_invalid");
  EXPECT_EQ(by_id[5]["err"], "external_url_invalid");
  EXPECT_EQ(by_id[6]["err"], "journey_mode_required");
  // A refused record is the dispatcher's argument error, not a command code.
  ASSERT_TRUE(by_id[7]["err"].is_string());
  EXPECT_NE(by_id[7]["err"].get<std::string>().find("invalid args `receipt`"), std::string::npos);
  EXPECT_EQ(by_id[8]["err"], "journey_mode_required");
  // The refused commands leave the exit code at 0 outside journey mode.
  EXPECT_EQ(run.exit_code, 0);
}

TEST(ShellCommandsProcess, JourneyModeRefusesExternalLinks) {
  test::UserFolders folders;
  auto run = run_host(folders, {"--journey", "/x.json"},
                      {request(1, "open_external_https", {{"url", "https://example.com/"}}),
                       request(2, "journey_config"), request(3, "close_recorded_journey", {{"successful", true}})});
  ASSERT_EQ(run.replies.size(), 3u);
  std::map<int, Json> by_id;
  for (const auto& r : run.replies) by_id[r["id"].get<int>()] = r;
  EXPECT_EQ(by_id[1]["err"], "external_open_forbidden_in_journey");
  // In journey mode with a missing file, journey_config reports journey_config_unavailable; a
  // successful close without a receipt gets journey_receipt_required, and the process exits 1.
  EXPECT_EQ(by_id[2]["err"], "journey_config_unavailable");
  EXPECT_EQ(by_id[3]["err"], "journey_receipt_required");
  EXPECT_EQ(run.exit_code, 1);
}

// True once the process has a handler for SIGTERM: the window's event loop installs
// it and from then on takes the signal as a close request. (The blocked mask is no
// guide: threads being started block every signal for a moment.)
bool handles_sigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Signal n is bit n-1 of the hex mask on the SigCgt line; on Linux SIGTERM is 15, so this is bit
  // 14 (0x4000).
  const unsigned long long bit = 1ull << (SIGTERM - 1);
  while (std::getline(status, line)) {
    if (line.starts_with("SigCgt:")) {
      // substr(7) skips the "SigCgt:" label, and std::stoull in base 16 skips the leading
      // whitespace.
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

TEST(JourneyExitGuardDesktop, ClosingTheWindowWithoutAReceiptExits1) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "needs a display: run inside scripts/headless-session.sh";
  }
  test::UserFolders folders;
  process::SpawnOptions options;
  options.program = test::build_dir() / "norva-desktop";
  options.args = {"--journey", "/nonexistent/journey.json"};
  std::vector<std::string> env;
  for (const auto& [k, v] : test::current_environment()) {
    // The three folder variables are dropped here and added back below, so the child sees only the
    // test's values.
    if (k == "HOME" || k == "XDG_DATA_HOME" || k == "XDG_CONFIG_HOME") continue;
    env.push_back(k + "=" + v);
  }
  env.push_back("HOME=" + (folders.root() / "home").string());
  env.push_back("XDG_DATA_HOME=" + (folders.root() / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (folders.root() / "config").string());
  options.environment = env;
  auto child = process::spawn(options);
  ASSERT_TRUE(child);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls every 20 ms for up to 60 s until the handler appears, stopping early if the child exits.
  while (!handles_sigterm(child->pid()) && child->running() && std::chrono::steady_clock::now() < deadline) {
    if (child->try_wait()) break;
    std::this_thread::sleep_for(20ms);
  }
  // If the child ended during the wait, the test fails here rather than signalling a process that
  // is gone.
  ASSERT_TRUE(child->running()) << "the program ended before its window ran";
  // Give the window a moment to map before it is closed.
  std::this_thread::sleep_for(500ms);
  ::kill(child->pid(), SIGTERM);
  // The wait is capped at 30 s; exit code 1 and the failure file show that SIGTERM went through
  // the journey close path instead of killing the process.
  auto status = child->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1) << "ended by signal " << status->signal;
  auto failure = json::read_strict(test::read_file(folders.norva_data() / "journey-failure.json"));
  ASSERT_TRUE(failure);
  EXPECT_EQ((*failure)["error_code"], "journey_receipt_missing_on_exit");
}

}  // namespace
}  // namespace norva::shell
