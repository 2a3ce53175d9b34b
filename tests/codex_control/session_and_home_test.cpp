/*
 * Tests closing Codex sidecar sessions and clearing or closing the customer home, using a scripted
 * fake sidecar whose behaviour each test sets through sidecar_. Session tests build a CodexSession
 * by hand and attach a started sidecar process. They call close_codex_control_session, then check
 * the session fields and the JSON diagnostics document the process wrote, whose last event records
 * how the close went. Home tests drive runtime_: they register sessions through
 * select_codex_session, then check how clear_customer_home, close_customer_runtime and
 * close_interactive_app react when one or more sidecars fail to close cleanly. The scenario must
 * be set before a sidecar starts, because each sidecar reads it when it starts.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "codex_control/codex_fixture.hpp"
#include "codex_control/customer_home.hpp"
#include "codex_control/diagnostics.hpp"
#include "codex_control/sidecar_session.hpp"
#include "connectors/connector_permit.hpp"
#include "platform/clock.hpp"
#include "shell/journey_argument.hpp"

namespace norva::codex {
namespace {

using namespace std::chrono_literals;
using fixture::Scenario;

// Only the invocation id and role vary between turns. The tenant, user and case ids are fixed, and
// the diagnostics test expects these exact values in the recorded binding.
Json turn_of(const std::string& invocation, const std::string& role) {
  return Json{{"tenant_id", "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa"},
              {"user_id", "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb"},
              {"case_id", "cccccccc-cccc-cccc-cccc-cccccccccccc"},
              {"invocation_id", invocation},
              {"role", role},
              {"requested_model_identifier", "gpt-5.6-sol"}};
}

// Wraps an at_end behaviour (an exit code, output bytes, or ignoring the end of input) in a
// customer-runtime scenario for the serve sub-command.
Scenario runtime_ending(const Scenario& at_end) {
  return Scenario{{"customer-runtime", {{"serve", {{"at_end", at_end}}}}}};
}

class Sessions : public fixture::CodexTest {
 protected:
  // Attaches a live fake-sidecar process and fills the fields a close must reset: one prepared
  // invocation id and an empty binding object. Callers can then check that the close cleared them.
  SessionHandle session_with_process() {
    auto session = std::make_shared<CodexSession>();
    auto process = start_codex_sidecar_runtime();
    EXPECT_TRUE(process) << process.error().str();
    session->process = std::move(*process);
    session->prepared_invocation_ids = {"x"};
    session->binding = Json::object();
    return session;
  }
  // Reads the whole document from disk each time, so it reflects what the close wrote last.
  static Json last_event(const std::filesystem::path& file) {
    auto doc = Json::parse(test::read_file(file));
    return doc["events"].back();
  }
};

TEST_F(Sessions, CleanCloseRecordsTheExitAndResetsTheSession) {
  // 100 bytes of output and exit 0 is the only combination in this file that closes cleanly.
  sidecar_.set_scenario(runtime_ending({{"stdout_bytes", 100}, {"exit", 0}}));
  auto session = session_with_process();
  // The path is copied before the close, because the close resets session->process and the
  // diagnostics object goes with it.
  const auto file = session->process->diagnostics.path;
  ASSERT_TRUE(close_codex_control_session(session));
  EXPECT_FALSE(session->process);
  EXPECT_TRUE(session->prepared_invocation_ids.empty());
  EXPECT_FALSE(session->binding);
  // After a clean close both flags stay false, unlike the unclean cases below, where both are set.
  EXPECT_FALSE(session->closed || session->cleanup_unconfirmed);
  auto event = last_event(file);
  EXPECT_EQ(event["event"], "sidecar_closed");
  // A clean close is recorded as cleanup_timeout false with exit_code 0. The unclean cases differ
  // in one or both fields.
  EXPECT_EQ(event["fields"], (Json{{"cleanup_timeout", false}, {"exit_code", 0}}));
}

TEST_F(Sessions, UncleanClosesLeaveTheSessionUnconfirmed) {
  struct Case {
    std::string name;
    Scenario at_end;
    Json fields;
  };
  // The cases fail in three ways: a non-zero exit; a sidecar that never ends, so the close reaches
  // its deadline with no exit code; and output beyond the drain limit.
  const Case cases[] = {
      {"exit code 3", {{"exit", 3}}, Json{{"cleanup_timeout", false}, {"exit_code", 3}}},
      {"ignores end of input", {{"ignore", true}}, Json{{"cleanup_timeout", true}, {"exit_code", nullptr}}},
      // The drain stops reading at its limit and closes the pipe: the writer gets SIGPIPE.
      {"9 MiB of output", {{"stdout_bytes", 9 * 1024 * 1024}, {"exit", 0}},
       Json{{"cleanup_timeout", false}, {"exit_code", 128 + SIGPIPE}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar_.set_scenario(runtime_ending(c.at_end));
    auto session = session_with_process();
    const pid_t pid = session->process->child.pid();
    const auto file = session->process->diagnostics.path;
    const auto before = std::chrono::steady_clock::now();
    // Every unclean case returns the same kCleanupUnconfirmed. The cause is found only in the
    // diagnostics fields.
    EXPECT_EQ(close_codex_control_session(session).error(), kCleanupUnconfirmed);
    // The 4 s bound checks that even the sidecar ignoring end of input is stopped within the
    // test's limits.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
    // Even when cleanup is unconfirmed, the child must be gone.
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_TRUE(session->closed && session->cleanup_unconfirmed);
    EXPECT_FALSE(session->process);
    EXPECT_EQ(last_event(file)["fields"], c.fields);
    const auto bytes = test::read_file(file);
    // A second close of an unconfirmed session returns the same error and must leave the
    // diagnostics file byte for byte as it was.
    EXPECT_EQ(close_codex_control_session(session).error(), kCleanupUnconfirmed);
    EXPECT_EQ(test::read_file(file), bytes);  // nothing recorded the second time
  }
}

// A sidecar that ends at once while something it left behind (outside its process
// group) keeps its output open: the drain runs into the deadline, the exit does not.
TEST_F(Sessions, AnExitSeenBeforeTheDeadlineIsRecordedEvenWhenTheDrainIsNot) {
  const auto pid_file = roaming_.path() / "holder.pid";
  process::SpawnOptions options;
  options.program = "/bin/sh";
  // The outer shell starts a holder with setsid, which takes it out of the process group. It spins
  // until the holder has written its pid and then exits 0, while the holder's sleep keeps the
  // inherited stdout open for 60 s.
  options.args = {"-c", "/usr/bin/setsid /bin/sh -c 'echo $$ > " + pid_file.string() +
                            "; exec sleep 60' & while [ ! -s " + pid_file.string() + " ]; do :; done; exit 0"};
  // A minimal PATH is enough for setsid and sleep to resolve.
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  options.stdin_mode = process::Stdio::pipe;
  options.stdout_mode = process::Stdio::pipe;
  // The shell leads its own group; the setsid holder is outside that group and outlives the close.
  options.new_process_group = true;
  auto child = process::spawn(options);
  ASSERT_TRUE(child);
  // The sidecar process is assembled by hand around the shell child: its stdin, a line reader on
  // its stdout, and a diagnostics file under the roaming folder.
  auto process = std::make_unique<CodexSidecarProcess>();
  process->child = std::move(*child);
  process->input = process->child.take_stdin();
  process->output = LineReader(process->child.take_stdout());
  auto diagnostics = open_codex_diagnostics(roaming_.path() / "diagnostics");
  ASSERT_TRUE(diagnostics);
  process->diagnostics = std::move(*diagnostics);
  const auto file = process->diagnostics.path;
  auto session = std::make_shared<CodexSession>();
  session->process = std::move(process);

  EXPECT_EQ(close_codex_control_session(session).error(), kCleanupUnconfirmed);
  // exit_code is 0 because the shell's exit was seen before the deadline. cleanup_timeout is true
  // because the holder kept the output pipe open past it.
  EXPECT_EQ(last_event(file)["fields"], (Json{{"cleanup_timeout", true}, {"exit_code", 0}}));
  EXPECT_TRUE(session->closed && session->cleanup_unconfirmed);
  // The holder is still alive after the close, so the test kills it by the pid it wrote.
  const pid_t holder = std::stoi(test::read_file(pid_file));
  ::kill(holder, SIGKILL);
  EXPECT_TRUE(test::process_gone(holder));
}

// With no process there is nothing to wait for. The close clears the prepared ids and also resets
// a closed flag that was left set.
TEST_F(Sessions, SessionWithoutProcessClosesAtOnce) {
  auto session = std::make_shared<CodexSession>();
  session->prepared_invocation_ids = {"x"};
  session->closed = true;
  ASSERT_TRUE(close_codex_control_session(session));
  EXPECT_TRUE(session->prepared_invocation_ids.empty());
  EXPECT_FALSE(session->closed);
}

TEST_F(Sessions, StartFailures) {
  {
    // A roaming folder where no folder can be made.
    test::write_file(roaming_ / "a-file", "x");
    // XDG_CONFIG_HOME points at a regular file, so no roaming folder can be created and
    // diagnostics fail to open.
    test::ScopedEnv config("XDG_CONFIG_HOME", (roaming_ / "a-file").string());
    EXPECT_EQ(start_codex_sidecar_runtime().error(), kDiagnosticsUnavailable);
    // No start is recorded, so the failure came before any sidecar was launched.
    EXPECT_TRUE(sidecar_.starts().empty());
  }
  // The file must be removed, or the next start would fail on diagnostics again instead of on the
  // missing program.
  std::filesystem::remove(roaming_ / "a-file");
  // Without the fake program, diagnostics can be opened but there is nothing to launch.
  std::filesystem::remove(sidecar_.program());
  EXPECT_EQ(start_codex_sidecar_runtime().error(), kOfficialRuntimeUnavailable);
  // Exactly one file holding one event shows that the failed start still wrote its first record
  // under NORVA/codex-diagnostics-v1.
  const auto folder = roaming_.path() / "NORVA" / "codex-diagnostics-v1";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    EXPECT_EQ(Json::parse(test::read_file(entry.path()))["events"].size(), 1u);  // "native_start"
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(Sessions, DiagnosticsDocumentAfterStartRequestAndClose) {
  // A fixed clock gives every at_ms the same value, so the whole document can be compared byte for
  // byte.
  clock::set_source_for_testing([] { return std::chrono::system_clock::time_point(1700000000123ms); });
  sidecar_.set_scenario(Scenario{{"customer-runtime",
                                  {{"serve", {{"replies", {{"2", {{"error_code", "connector_provider_refused"}}}}}}}}}});
  auto session = session_with_process();
  auto& process = *session->process;
  const auto pid = process.child.pid();
  const auto file = process.diagnostics.path;
  Json turn = turn_of("dddddddd-dddd-dddd-dddd-dddddddddddd", "owner");
  // run_id and requested_model_identifier are absent from the expected binding below. Only tenant,
  // user, case, invocation and role are bound.
  turn["run_id"] = "not-an-id";
  ASSERT_TRUE(codex_control_exchange(process, 2s, "prepare", turn));
  EXPECT_EQ(codex_control_exchange(process, 2s, "exchange", turn).error(), "connector_provider_refused");
  // The failed exchange closed the sidecar's input already; it has ended with code 0.
  ASSERT_TRUE(close_codex_control_session(session));
  // Clears the fixed clock source set above.
  clock::set_source_for_testing({});

  // The binding members appear in alphabetical key order.
  const std::string binding =
      R"({"case_id":"cccccccc-cccc-cccc-cccc-cccccccccccc","invocation_id":"dddddddd-dddd-dddd-dddd-dddddddddddd",)"
      R"("role":"owner","tenant_id":"aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa","user_id":"bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb"})";
  const std::string at = R"({"at_ms":1700000000123,"binding":)";
  const std::string failing_end = at + binding +
                                  R"(,"event":"request_end","fields":{"id":2,"method":"exchange",)"
                                  R"("sidecar_exit_code":null,"success":false}})";
  // native_start and sidecar_started carry an empty binding object, and every event from the
  // prepare on carries the bound turn. The failing request_end appears again under first_failure
  // next to its code, and the document's top-level binding is the same bound turn.
  const std::string expected =
      R"({"binding":)" + binding + R"(,"events":[)" + at + R"({},"event":"native_start","fields":{}},)" + at +
      R"({},"event":"sidecar_started","fields":{"pid":)" + std::to_string(pid) + "}}," + at + binding +
      R"(,"event":"request_start","fields":{"id":1,"method":"prepare"}},)" + at + binding +
      R"(,"event":"request_end","fields":{"id":1,"method":"prepare","sidecar_exit_code":null,"success":true}},)" + at +
      binding + R"(,"event":"request_start","fields":{"id":2,"method":"exchange"}},)" + failing_end + "," + at +
      binding + R"(,"event":"sidecar_closed","fields":{"cleanup_timeout":false,"exit_code":0}}],"first_failure":{"code":"connector_provider_refused","event":)" + failing_end +
      R"(},"version":1})";
  EXPECT_EQ(test::read_file(file), expected);
}

class Home : public fixture::CodexTest {
 protected:
  // Resets the journey argument set in CloseInteractiveApp, so journey mode does not carry into
  // later tests.
  void TearDown() override {
    shell::reset_journey_argument_for_testing();
    fixture::CodexTest::TearDown();
  }
  // A runtime belonging to each test, whose state fields the tests set directly.
  CodexRuntime runtime_;
};

TEST_F(Home, HomeCommandOutcomes) {
  struct Case {
    std::string name;
    Scenario behaviour;
    std::string error;  // empty: success
  };
  // Only a single {"status":"ready"} object passes, with surrounding blanks allowed. A capital
  // letter, an extra member, a second value or no output all fail as invalid. 4,097 bytes is one
  // byte over the 4,096-byte limit. A well-formed connector_ failure report passes its code
  // through; any other report becomes connector_sidecar_failed.
  const Case cases[] = {
      {"ready", {{"stdout", "{\"status\":\"ready\"}\n"}}, ""},
      {"ready with blanks", {{"stdout", " \t{ \"status\" : \"ready\" }\r\n"}}, ""},
      {"Ready", {{"stdout", "{\"status\":\"Ready\"}"}}, "connector_codex_control_invalid"},
      {"extra member", {{"stdout", "{\"status\":\"ready\",\"x\":1}"}}, "connector_codex_control_invalid"},
      {"empty", Scenario::object(), "connector_codex_control_invalid"},
      {"two values", {{"stdout", "{\"status\":\"ready\"}{}"}}, "connector_codex_control_invalid"},
      {"4,097 bytes", {{"stdout_bytes", 4097}}, "connector_response_too_large"},
      {"failure report", {{"stdout", "{\"error_code\":\"connector_home_locked\"}"}, {"exit", 4}},
       "connector_home_locked"},
      {"malformed report", {{"stdout", "{\"error_code\":\"Home\"}"}, {"exit", 4}}, "connector_sidecar_failed"},
  };
  for (const auto& c : cases) {
    sidecar_.set_scenario(Scenario{{"customer-home-clear", c.behaviour}});
    auto status = run_sidecar_home_command(kHomeClear);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.name << ": " << status.error().str();
    } else {
      EXPECT_EQ(status.error(), c.error) << c.name;
    }
  }
  // The unknown command name is refused before anything starts, which the start count then
  // confirms.
  EXPECT_EQ(run_sidecar_home_command("customer-home-delete").error(), kControlInvalid);
  const auto starts = sidecar_.starts();
  EXPECT_EQ(starts.size(), std::size(cases));  // the bad name started nothing
  // The last start ran the program with exactly one argument, the command name.
  EXPECT_EQ(starts.back()["argv"].size(), 2u);
  EXPECT_EQ(starts.back()["argv"][1], "customer-home-clear");
}

TEST_F(Home, HomeCommandTimeout) {
  auto limits = fixture::short_limits();
  // 300 ms lets the hanging sidecar reach the deadline quickly.
  limits.home_command = 300ms;
  set_codex_limits_for_testing(limits);
  sidecar_.set_scenario(Scenario{{"*", {{"hang", true}}}});
  // A home command timeout is reported as kCleanupTimeout, and the hanging child must still be
  // gone.
  EXPECT_EQ(run_sidecar_home_command(kHomePrepare).error(), kCleanupTimeout);
  EXPECT_TRUE(test::process_gone(sidecar_.starts().back()["pid"].get<pid_t>()));
}

TEST_F(Home, ClearWithoutSessionsOrHome) {
  // With no sessions and home_prepared false, clearing only resets the case id and binding and
  // starts nothing.
  runtime_.state.case_id = "c";
  runtime_.state.runtime_binding = Json::object();
  ASSERT_TRUE(clear_customer_home(runtime_));
  EXPECT_TRUE(sidecar_.starts().empty());
  EXPECT_FALSE(runtime_.state.case_id || runtime_.state.runtime_binding);

  // Once the home is marked prepared, a clear runs customer-home-clear once and unmarks it. The
  // repeated clear then starts nothing.
  runtime_.state.home_prepared = true;
  sidecar_.set_scenario(Scenario{{"customer-home-clear", {{"stdout", "{\"status\":\"ready\"}"}}}});
  ASSERT_TRUE(clear_customer_home(runtime_));
  EXPECT_EQ(sidecar_.starts().size(), 1u);
  EXPECT_FALSE(runtime_.state.home_prepared);
  ASSERT_TRUE(clear_customer_home(runtime_));
  EXPECT_EQ(sidecar_.starts().size(), 1u);
}

TEST_F(Home, SecondSessionFailingToClose) {
  // Each sidecar reads its scenario when it starts.
  sidecar_.set_scenario(runtime_ending({{"exit", 0}}));
  auto a = select_codex_session(runtime_.state, turn_of("a", "owner"));
  ASSERT_TRUE(a);
  // wait_for_starts makes sure this sidecar has read its exit-0 scenario before the next
  // set_scenario replaces it.
  a->session->process = std::move(start_codex_sidecar_runtime().value());
  sidecar_.wait_for_starts(1);
  sidecar_.set_scenario(runtime_ending({{"exit", 5}}));
  auto b = select_codex_session(runtime_.state, turn_of("b", "preparer"));
  ASSERT_TRUE(b);
  b->session->process = std::move(start_codex_sidecar_runtime().value());
  sidecar_.wait_for_starts(2);
  sidecar_.set_scenario(Scenario{{"customer-home-clear", {{"stdout", "{\"status\":\"ready\"}"}}}});
  runtime_.state.home_prepared = true;

  // b exits with 5, so the clear stops before the home command. The registry is emptied and the
  // runtime is flagged unconfirmed. home_prepared stays set because the home was never cleared.
  EXPECT_EQ(clear_customer_home(runtime_).error(), kCleanupUnconfirmed);
  EXPECT_TRUE(runtime_.state.registry.empty());
  EXPECT_TRUE(runtime_.state.cleanup_unconfirmed);
  EXPECT_TRUE(runtime_.state.home_prepared);
  // a closed cleanly and b did not. The empty registry shows that both were closed anyway.
  EXPECT_FALSE(a->session->cleanup_unconfirmed);
  EXPECT_TRUE(b->session->cleanup_unconfirmed);
  EXPECT_EQ(sidecar_.starts().size(), 2u);  // "customer-home-clear" never ran
}

TEST_F(Home, BothFailingReportsTheFirst) {
  sidecar_.set_scenario(runtime_ending({{"exit", 5}}));
  for (const char* id : {"a", "b"}) {
    auto s = select_codex_session(runtime_.state, turn_of(id, id == std::string("a") ? "owner" : "reviewer"));
    ASSERT_TRUE(s);
    s->session->process = std::move(start_codex_sidecar_runtime().value());
  }
  auto first = runtime_.state.registry[0].session;
  auto second = runtime_.state.registry[1].session;
  // The first fails on its diagnostics write; the second only by its exit code.
  std::filesystem::remove(first->process->diagnostics.path);
  std::filesystem::create_directory(first->process->diagnostics.path);
  // Both sessions fail, and the reported error is the first one's kDiagnosticsUnavailable. The
  // second session is still closed after the first one fails.
  EXPECT_EQ(clear_customer_home(runtime_).error(), kDiagnosticsUnavailable);
  EXPECT_TRUE(first->cleanup_unconfirmed && second->cleanup_unconfirmed);
}

TEST_F(Home, SidecarIgnoringEndOfInputBlocksEveryLaterCodexCommand) {
  sidecar_.set_scenario(runtime_ending({{"ignore", true}}));
  auto s = select_codex_session(runtime_.state, turn_of("a", "owner"));
  ASSERT_TRUE(s);
  s->session->process = std::move(start_codex_sidecar_runtime().value());
  const pid_t pid = s->session->process->child.pid();

  // The sidecar ignores end of input, so closing the runtime ends unconfirmed even though the
  // process is killed. After that, the runtime-wide flag makes every later call here fail with
  // kCleanupUnconfirmed.
  EXPECT_EQ(close_customer_runtime(runtime_).error(), kCleanupUnconfirmed);
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_TRUE(runtime_.state.cleanup_unconfirmed);
  EXPECT_EQ(close_customer_runtime(runtime_).error(), kCleanupUnconfirmed);
  EXPECT_EQ(select_codex_session(runtime_.state, turn_of("b", "owner")).error(), kCleanupUnconfirmed);
  EXPECT_EQ(check_session_model_binding(runtime_.state, "gpt-5.6-sol").error(), kCleanupUnconfirmed);
  // Records exit codes instead of exiting, so the test can see that no exit was requested.
  struct ExitRecorder : framework::AppHandle {
    std::vector<int> codes;
    void exit(int code) override { codes.push_back(code); }
  } app;
  EXPECT_EQ(close_interactive_app(app, runtime_).error(), kCleanupUnconfirmed);
  EXPECT_TRUE(app.codes.empty());
  // Still one start: none of the refused calls launched a sidecar.
  EXPECT_EQ(sidecar_.starts().size(), 1u);
  // Every lock and permit was given back on the failing paths.
  EXPECT_EQ(connectors::connector_semaphore().available(), connectors::ConnectorSemaphore::kPermits);
  EXPECT_TRUE(std::unique_lock(runtime_.operation_lock, std::try_to_lock).owns_lock());
  EXPECT_TRUE(std::unique_lock(runtime_.state_mutex, std::try_to_lock).owns_lock());
  EXPECT_TRUE(std::unique_lock(s->session->mutex, std::try_to_lock).owns_lock());
}

TEST_F(Home, CloseInteractiveApp) {
  struct ExitRecorder : framework::AppHandle {
    std::vector<int> codes;
    void exit(int code) override { codes.push_back(code); }
  };
  {
    ExitRecorder app;
    // Outside a journey, closing asks the app to exit with code 0.
    ASSERT_TRUE(close_interactive_app(app, runtime_));
    EXPECT_EQ(app.codes, std::vector<int>{0});
  }
  // A journey path and a journey argument error both count as being in a journey. Close is refused
  // and no exit is recorded.
  for (auto outcome : {shell::JourneyArgument{shell::JourneyArgument::Kind::path, "/j.json"},
                       shell::JourneyArgument{shell::JourneyArgument::Kind::argument_error, "journey_argument_invalid"}}) {
    // Reset first, so each outcome is set on a clean state.
    shell::reset_journey_argument_for_testing();
    shell::set_journey_argument(outcome);
    ExitRecorder app;
    EXPECT_EQ(close_interactive_app(app, runtime_).error(), kCloseForbiddenInJourney);
    EXPECT_TRUE(app.codes.empty());
  }
}

}  // namespace
}  // namespace norva::codex
