// The sub-commands' standard output and exit codes, read with the desktop's own
// record readers, for the paths that need no model.
#include <sys/stat.h>

#include "connector_records/connector_records.hpp"
#include "sidecar_fixture.hpp"

namespace norva::sidecar_test {
namespace {

// The error code of a failure report, as the desktop reads it (empty when unreadable).
std::string failure_code(const test::ProcessResult& r) {
  // The report is read with the desktop's own reader. When it cannot be read, the raw output is
  // returned inside an "<unreadable: ...>" marker, so a failed comparison shows what the sidecar
  // printed.
  auto failure = connectors::read_sidecar_failure(r.out);
  return failure ? failure->error_code : std::string("<unreadable: ") + r.out + ">";
}

// lstat reports a symbolic link's own mode rather than its target's. Only the permission bits are
// kept, so a directory with mode 040700 yields 0700. st starts zeroed, so a path that lstat cannot
// read yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class SidecarContract : public SidecarTest {};

// Each case runs the sidecar with the given arguments. A non-empty code means the output must be a
// failure report with that code. Otherwise, when out is given, standard output must match it byte
// for byte.
TEST_F(SidecarContract, SubCommandsWithoutAModelKeepTheirContract) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string code;  // failure code, or empty for success
    std::string out;   // exact output on success (when not empty)
  };
  // The cases run in order against one data folder, so status sees a fresh home and the second
  // clear follows the first. Arguments are matched exactly: "Status" and an extra argument are
  // unknown commands, capability without an argument is unknown, and capability with an empty
  // argument is invalid input.
  const std::vector<Case> cases = {
      // No sign-in in a fresh home.
      {{"status"}, 1, "connector_codex_not_authenticated", ""},
      {{"customer-home-prepare"}, 0, "", "{\"status\":\"ready\"}\n"},
      {{"customer-home-clear"}, 0, "", "{\"status\":\"ready\"}\n"},
      {{"customer-home-clear"}, 0, "", "{\"status\":\"ready\"}\n"},  // nothing left to clear
      {{}, 1, "connector_sidecar_command_unknown", ""},
      {{"Status"}, 1, "connector_sidecar_command_unknown", ""},
      {{"status", "extra"}, 1, "connector_sidecar_command_unknown", ""},
      {{"capability"}, 1, "connector_sidecar_command_unknown", ""},
      {{"capability", ""}, 1, "connector_sidecar_input_invalid", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    if (c.code.empty()) {
      if (!c.out.empty()) {
        EXPECT_EQ(r.out, c.out);
      }
    } else {
      EXPECT_EQ(failure_code(r), c.code);
    }
  }
}

// After prepare, every folder from the data root down to the customer home must be owner-only
// (0700).
TEST_F(SidecarContract, PrivateFoldersAreMadeForTheOwnerOnly) {
  ASSERT_EQ(run({"customer-home-prepare"}).exit_code, 0);
  for (const auto& p :
       {data() / "NORVA", data() / "NORVA" / "codex", codex_home(), data() / "NORVA" / "codex" / "customer-home"}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  // A folder someone widened is narrowed again.
  fs::permissions(codex_home(), fs::perms::all);
  // A second prepare must narrow the widened mode back to 0700, so the mode is enforced on later
  // runs as well as on creation.
  ASSERT_EQ(run({"customer-home-prepare"}).exit_code, 0);
  EXPECT_EQ(mode_of(codex_home()), 0700u);
  // Clearing removes the customer home and all it holds.
  test::write_file(data() / "NORVA" / "codex" / "customer-home" / "left-over", "x");
  ASSERT_EQ(run({"customer-home-clear"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(data() / "NORVA" / "codex" / "customer-home"));
}

// codex_home is made a symlink to a real directory, and prepare must fail with home_unavailable.
TEST_F(SidecarContract, AHomeThatIsALinkIsRefused) {
  fs::create_directories(data() / "NORVA" / "codex");
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", codex_home());
  auto r = run({"customer-home-prepare"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(failure_code(r), "connector_codex_home_unavailable");
}

// The copy has no CLI beside it, so each model command must fail with runtime_unavailable. The
// copy is run directly with the fixture's environment and a 30 s limit.
TEST_F(SidecarContract, WithoutTheCliEveryModelCommandSaysSoBeforeStartingAnything) {
  // A copy of the sidecar in a folder without "codex" beside it.
  const fs::path lonely = dir_.path() / "bin" / "norva-codex-sidecar";
  fs::create_directories(lonely.parent_path());
  fs::copy_file(sidecar(), lonely);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"status"}, {"logout"}, {"login"}, {"capability", "gpt-5.6-sol"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{lonely.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_process(argv, test::ProcessOptions{environment(), "", std::chrono::seconds(30)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(failure_code(r), "connector_official_runtime_unavailable");
  }
}

// The configuration names an MCP server whose command would create the marker file. status and
// capability must each refuse with config_refused.
TEST_F(SidecarContract, AConfigurationThatNamesAnMcpServerIsRefused) {
  ASSERT_EQ(run({"customer-home-prepare"}).exit_code, 0);
  const fs::path marker = dir_.path() / "mcp-started";
  test::write_file(codex_home() / "config.toml",
                   "[mcp_servers.extra]\ncommand = \"/usr/bin/touch\"\nargs = [\"" + marker.string() + "\"]\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"capability", "gpt-5.6-sol"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(failure_code(r), "connector_codex_config_refused");
  }
  // run reads the invocation from standard input. The sample invocation is otherwise valid, so
  // this refusal comes from the configuration, and the missing marker shows the server's command
  // never ran.
  auto r = run({"run"}, json::write_compact(sample_invocation()));
  EXPECT_EQ(failure_code(r), "connector_codex_config_refused");
  EXPECT_FALSE(fs::exists(marker));
}

// Each input is written to run's standard input. Empty text, non-JSON, an empty object and an
// array are all invalid input, and an invocation with tools enabled has its own code. 4,194,305
// spaces, one byte past 4 MiB, is refused as too large rather than as invalid JSON.
TEST_F(SidecarContract, RunRefusesInputThatIsNoInvocation) {
  Json tools_on = sample_invocation();
  tools_on["task"]["decoding_parameters"]["tools"] = "enabled";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "connector_sidecar_input_invalid"},
      {"not json", "connector_sidecar_input_invalid"},
      {"{}", "connector_sidecar_input_invalid"},
      {"[1,2,3]", "connector_sidecar_input_invalid"},
      {json::write_compact(tools_on), "connector_tools_not_disabled"},
      // Input beyond the largest invocation the desktop sends.
      {std::string(4'194'305, ' '), "connector_task_too_large"},
  };
  for (const auto& [input, code] : cases) {
    // Only the first 40 characters label a case, so the 4 MiB input does not flood the trace.
    SCOPED_TRACE(input.substr(0, 40));
    auto r = run({"run"}, input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(failure_code(r), code);
  }
}

}  // namespace
}  // namespace norva::sidecar_test
