// The "codex_subscription" branches of prepare and invoke against the scripted fake
// sidecar: which sidecars start, which control lines they get, what the journal and the
// sessions are left with after each failure.
#include "customer_turn/codex_turn.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "codex_control/codex_fixture.hpp"
#include "connectors/connector_permit.hpp"
#include "credentials/credential_store.hpp"
#include "customer_journal/journal_states.hpp"
#include "customer_journal/journal_store.hpp"
#include "customer_journal/turn_fixture.hpp"
#include "customer_turn/turn_commands.hpp"
#include "platform/credential_backend.hpp"

namespace norva::customer::testing {
namespace {

using codex::fixture::Scenario;
using fixture::valid_turn;
using json::Json;
using namespace std::chrono_literals;

// The connector kind that every prepare, invoke and journal lookup in these tests uses.
constexpr const char* kKind = "codex_subscription";
// The home-prepare answer that counts as ready. PrepareFailures shows the status must match
// exactly, since "Ready" is refused.
const Scenario kHomeReady = {{"stdout", "{\"status\":\"ready\"}\n"}};

template <class T>
std::string code_of(const Result<T>& r) {
  // Collapses a result to "ok" or to its error code, so each expectation compares one string.
  return r ? std::string("ok") : r.error().str();
}

// What a sidecar answers to "exchange" for a finished turn.
Scenario exchange_result(int input_tokens = 12, int output_tokens = 4) {
  // The token counts appear both in the content's usage and at the top level.
  // SessionFailingMidExchange shows that a reply whose two counts differ is refused.
  Scenario content = {{"output", Scenario::array({{{"type", "message"}, {"text", "18%"}}})},
                      {"status", "completed"},
                      {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
  return {{"content", content},
          {"input_tokens", input_tokens},
          {"output_tokens", output_tokens},
          {"served_provider_model_revision", nullptr},
          {"provider_reported_model_identifier", nullptr},
          {"cost_known", false},
          {"estimated_customer_cost", nullptr},
          {"currency", nullptr}};
}

// A home that prepares and a customer runtime answering with `replies` by request id
// (a request without one gets a null result).
Scenario serving(const Scenario& replies = Scenario::object(), const Scenario& at_end = Scenario::object()) {
  // Request ids count from 1 within a runtime session, so in these tests "1" is the first prepare
  // and "2" the exchange after it. No customer-home-clear answer is scripted here.
  return {{"customer-home-prepare", kHomeReady},
          {"customer-runtime", {{"serve", {{"replies", replies}, {"at_end", at_end}}}}}};
}

Json in_case(Json turn, char digit) {
  // Replaces the first eight characters of the case id. '5' reproduces the fixture's own case,
  // while '6' gives 66666666-5555-4555-8555-555555555555, another case.
  turn["case_id"] = std::string(8, digit) + "-5555-4555-8555-555555555555";
  return turn;
}

Json with_two_inputs(Json turn) {
  // A second input item makes the turn a resumption, which prepare accepts only while the
  // session's sidecar runs.
  turn["body"]["input"].push_back(Json{{"role", "assistant"}, {"content", "Which year?"}});
  return turn;
}

class CodexTurn : public codex::fixture::CodexTest {
 protected:
  void SetUp() override {
    // After the base fixture's own setup, each test gets an in-memory credential store, a reset
    // credential lock and an empty runtime.
    CodexTest::SetUp();
    platform::set_credential_backend_for_testing(std::make_shared<platform::MemoryCredentialBackend>());
    credentials::reset_credential_lock_for_testing();
    reset_runtime();
  }
  void TearDown() override {
    // The runtime is emptied first, so its sessions are dropped before the check that both
    // connector permits are back.
    reset_runtime();
    platform::set_credential_backend_for_testing(std::make_shared<platform::MemoryCredentialBackend>());
    EXPECT_EQ(connectors::connector_semaphore().available(), 2u) << "the permit is given back on every path";
    CodexTest::TearDown();
  }

  // The process starts with an empty runtime; dropping the sessions ends their sidecars.
  static void reset_runtime() {
    // Declared before the lock, so the moved sessions are destroyed after the lock is released and
    // their sidecars end outside it.
    std::vector<codex::CodexSessionEntry> dropped;
    auto& runtime = codex::codex_runtime();
    auto state = codex::lock_codex_runtime(runtime.state_mutex);
    dropped = std::move(runtime.state.registry);
    // Resets the rest of the runtime state too, not only the registry.
    runtime.state = codex::CodexRuntimeState{};
  }

  static std::string state_of(const Json& turn) {
    auto entry = open_customer_journal(kKind, turn);
    // Giving an error code in place of a state name lets a test compare failures the same way.
    if (!entry) return entry.error().str();
    auto state = journal_entry_state(*entry);
    if (!state) return state.error().str();
    // Indexed by the state kind, so this relies on its enumerators being in this order.
    const char* names[] = {"FRESH", "STARTED", "COMPLETED", "RETIRED"};
    return names[static_cast<int>(state->kind)];
  }

  // The sub-command of every sidecar start, in order.
  std::vector<std::string> started() const {
    std::vector<std::string> out;
    // argv[1] is the sub-command the sidecar was started with.
    for (const auto& start : sidecar_.starts()) out.push_back(start["argv"][1].get<std::string>());
    return out;
  }
  pid_t pid_of_start(std::size_t i) const { return sidecar_.starts().at(i)["pid"].get<pid_t>(); }

  // (id, method, turn) of every control line the sidecars received.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    // Each control line is parsed so tests can index into its id, method and turn.
    for (const auto& line : sidecar_.requests()) out.push_back(Json::parse(line));
    return out;
  }

  // Every diagnostics document written so far, concatenated.
  std::string diagnostics() const {
    std::string all;
    const auto folder = roaming_.path() / "NORVA" / "codex-diagnostics-v1";
    // No folder yet means no diagnostics, which gives an empty string rather than an error.
    if (!std::filesystem::exists(folder)) return all;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(file.path());
      std::stringstream text;
      text << in.rdbuf();
      // A newline between documents keeps a search from matching across two files.
      all += text.str() + "\n";
    }
    return all;
  }

  test::TempDir data_;
  // Declared after data_, so the folder exists when XDG_DATA_HOME is pointed at it; each test thus
  // gets a fresh data home.
  test::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().string()};
};

using Starts = std::vector<std::string>;

TEST_F(CodexTurn, PrepareThenInvoke) {
  // Only request 2, the exchange, is scripted. The prepare, as request 1, gets the null result,
  // which prepare accepts.
  sidecar_.set_scenario(serving({{"2", {{"result", exchange_result()}}}}));
  const Json turn = valid_turn(1);
  EXPECT_EQ(*prepare_customer_turn(kKind, turn), Json(nullptr));
  EXPECT_EQ(started(), (Starts{"customer-home-prepare", "customer-runtime"}));
  EXPECT_EQ(state_of(turn), "FRESH") << "prepare writes nothing";
  ASSERT_EQ(requests().size(), 1u);
  // The expected control line is built with sorted keys to match the line the sidecar received.
  EXPECT_EQ(requests()[0], json::sorted_keys(Json{{"id", 1}, {"method", "prepare"}, {"turn", turn}}));

  auto reply = invoke_customer_turn(kKind, turn);
  ASSERT_TRUE(reply) << reply.error().str();
  EXPECT_EQ(json::write_compact(*reply),
            R"({"content":{"output":[{"text":"18%","type":"message"}],"status":"completed",)"
            R"("usage":{"input_tokens":12,"output_tokens":4}},"input_tokens":12,"output_tokens":4,)"
            R"("served_provider_model_revision":null,"provider_reported_model_identifier":null,)"
            R"("cost_known":false,"estimated_customer_cost":null,"currency":null})");
  // A successful exchange is what moves the journal entry from FRESH to COMPLETED.
  EXPECT_EQ(state_of(turn), "COMPLETED");
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1], json::sorted_keys(Json{{"id", 2}, {"method", "exchange"}, {"turn", turn}}));

  // Recorded: the same reply, no sidecar traffic, from invoke and from prepare.
  EXPECT_EQ(*invoke_customer_turn(kKind, turn), *reply);
  EXPECT_EQ(*prepare_customer_turn(kKind, turn), Json(nullptr));
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(started().size(), 2u);

  // The next owner turn of the case replaces the session: the old sidecar is closed in
  // order, the home (already prepared for this case) is not prepared again.
  const pid_t first = pid_of_start(1);
  const Json next = valid_turn(2);
  EXPECT_EQ(*prepare_customer_turn(kKind, next), Json(nullptr));
  EXPECT_EQ(started(), (Starts{"customer-home-prepare", "customer-runtime", "customer-runtime"}));
  EXPECT_TRUE(test::process_gone(first));
  // A clean close records exit code 0 and no cleanup timeout.
  EXPECT_NE(diagnostics().find(R"("event":"sidecar_closed","fields":{"cleanup_timeout":false,"exit_code":0})"),
            std::string::npos);
  // Once its session is replaced, the first turn's invocation no longer belongs to any session.
  EXPECT_EQ(code_of(exchange_codex_turn(turn)), "connector_codex_invocation_not_prepared");
}

TEST_F(CodexTurn, PreparingTwiceSendsPrepareTwiceAndRecordsTheInvocationOnce) {
  // Two prepares take ids 1 and 2, so the exchange is request 3.
  sidecar_.set_scenario(serving({{"3", {{"result", exchange_result()}}}}));
  const Json turn = valid_turn(1);
  ASSERT_EQ(code_of(prepare_codex_turn(turn)), "ok");
  ASSERT_EQ(code_of(prepare_codex_turn(turn)), "ok");
  EXPECT_EQ(started(), (Starts{"customer-home-prepare", "customer-runtime"}));
  auto& runtime = codex::codex_runtime();
  {
    auto state = codex::lock_codex_runtime(runtime.state_mutex);
    // Preparing again reuses the one session and records the invocation id only once.
    ASSERT_EQ(runtime.state.registry.size(), 1u);
    EXPECT_EQ(runtime.state.registry[0].session->prepared_invocation_ids,
              std::vector<std::string>{turn["invocation_id"].get<std::string>()});
  }
  EXPECT_EQ(code_of(invoke_customer_turn(kKind, turn)), "ok");
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(CodexTurn, CaseChangeClosesEverySessionAndPreparesTheHomeAgain) {
  sidecar_.set_scenario(serving({{"2", {{"result", exchange_result()}}}}));
  const Json first = in_case(valid_turn(1), '5');
  ASSERT_EQ(code_of(prepare_customer_turn(kKind, first)), "ok");
  const pid_t first_sidecar = pid_of_start(1);

  // Another case may bind to another execution session.
  Json second = in_case(valid_turn(2), '6');
  // A different case may bind a new execution session; within one case the binding is fixed, as
  // the stranger below shows.
  second["execution_session_id"] = "44444444-4444-4444-8444-000000000002";
  ASSERT_EQ(code_of(prepare_customer_turn(kKind, second)), "ok");
  // The case change prepares the home again before the new runtime starts.
  EXPECT_EQ(started(),
            (Starts{"customer-home-prepare", "customer-runtime", "customer-home-prepare", "customer-runtime"}));
  EXPECT_TRUE(test::process_gone(first_sidecar));

  // The first turn's session is gone: its invoke starts the entry and sends nothing.
  EXPECT_EQ(code_of(invoke_customer_turn(kKind, first)), "connector_codex_session_binding_mismatch");
  // Pointing the first turn at the surviving session passes the binding check, but that session
  // never prepared this invocation. The journal entry is started anyway.
  Json first_rebound = first;
  first_rebound["execution_session_id"] = second["execution_session_id"];
  EXPECT_EQ(code_of(invoke_customer_turn(kKind, first_rebound)), "connector_codex_invocation_not_prepared");
  EXPECT_EQ(state_of(first_rebound), "STARTED");
  EXPECT_EQ(requests().size(), 2u) << "two prepares, no exchange";

  // Within the new case the binding holds.
  Json stranger = in_case(valid_turn(3), '6');
  // The stranger belongs to the new case but keeps the fixture's original execution session, which
  // differs from the one that case is bound to.
  EXPECT_EQ(code_of(prepare_customer_turn(kKind, stranger)), "connector_codex_session_binding_mismatch");
  EXPECT_EQ(code_of(invoke_customer_turn(kKind, second)), "ok");
}

TEST_F(CodexTurn, ResumeNeedsARunningSession) {
  sidecar_.set_scenario(serving());
  const Json resumed = with_two_inputs(valid_turn(1));
  // A resumption without a running session is refused after the home is prepared and before any
  // runtime starts, leaving the journal entry FRESH.
  EXPECT_EQ(code_of(prepare_customer_turn(kKind, resumed)), "connector_codex_resume_unavailable");
  EXPECT_EQ(started(), Starts{"customer-home-prepare"}) << "no customer runtime is started";
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(state_of(resumed), "FRESH");

  // With the session's sidecar running, the same invocation may carry earlier items.
  ASSERT_EQ(code_of(prepare_customer_turn(kKind, valid_turn(1))), "ok");
  // The same invocation, now carrying two items, is sent as a second prepare on the running
  // session.
  EXPECT_EQ(code_of(prepare_customer_turn(kKind, resumed)), "ok");
  EXPECT_EQ(started(), (Starts{"customer-home-prepare", "customer-runtime"}));
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1]["turn"]["body"]["input"].size(), 2u);
}

TEST_F(CodexTurn, SessionFailingMidExchange) {
  // These two replies fail the reply check: one has a status other than completed, the other a
  // top-level output count of 5 against 4 in the usage.
  Scenario incomplete = exchange_result();
  incomplete["content"]["status"] = "incomplete";
  Scenario usage_disagrees = exchange_result();
  usage_disagrees["output_tokens"] = 5;
  struct Case {
    const char* name;
    Scenario reply;  // to the "exchange" (request 2)
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"sidecar ends inside the reply line", {{"raw", "{\"id\":2,\"res"}, {"exit", 3}},
       "connector_codex_control_invalid"},
      {"sidecar ends without a reply", {{"silent", true}, {"exit", 0}}, "connector_codex_control_invalid"},
      {"reply to another request", {{"id", 7}, {"result", exchange_result()}}, "connector_codex_control_invalid"},
      {"sidecar's own code", {{"error_code", "connector_provider_unavailable"}}, "connector_provider_unavailable"},
      {"result that is no reply", {{"result", {{"text", "18%"}}}}, "connector_codex_control_invalid"},
      {"turn not completed", {{"result", incomplete}}, "connector_turn_response_invalid"},
      {"usage disagrees", {{"result", usage_disagrees}}, "connector_turn_response_invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty runtime and its own n, so no session or journal entry is
    // shared between cases.
    reset_runtime();
    sidecar_.set_scenario(serving({{"2", c.reply}}));
    const Json turn = valid_turn(++n);
    ASSERT_EQ(code_of(prepare_customer_turn(kKind, turn)), "ok");
    EXPECT_EQ(code_of(invoke_customer_turn(kKind, turn)), c.expected);
    EXPECT_EQ(state_of(turn), "STARTED");
    // A second invoke finds the entry STARTED with no recorded reply, so it reports the outcome as
    // uncertain.
    EXPECT_EQ(code_of(invoke_customer_turn(kKind, turn)), "connector_provider_outcome_uncertain");
    // The session is closed for good: past the journal, nothing more goes to it.
    const auto sent = requests().size();
    EXPECT_EQ(code_of(exchange_codex_turn(turn)), "connector_codex_control_closed");
    EXPECT_EQ(code_of(prepare_codex_turn(turn)), "connector_codex_control_closed");
    EXPECT_EQ(requests().size(), sent);
    // Its sidecar's input was closed: it ends on its own.
    EXPECT_TRUE(test::process_gone(pid_of_start(sidecar_.starts().size() - 1)));
  }
}

TEST_F(CodexTurn, RefusalsBeforeTheExchangeLeaveTheSessionAsItWas) {
  sidecar_.set_scenario(serving({{"2", {{"result", exchange_result()}}}}));
  const Json turn = valid_turn(1);
  // Never prepared: the entry is started all the same.
  EXPECT_EQ(code_of(invoke_customer_turn(kKind, turn)), "connector_codex_invocation_not_prepared");
  EXPECT_EQ(state_of(turn), "STARTED");
  EXPECT_TRUE(started().empty());

  const Json other = valid_turn(2);
  ASSERT_EQ(code_of(prepare_customer_turn(kKind, other)), "ok");
  Json broken = other;
  // A string where a number belongs breaks the contract. The direct exchange refuses it before
  // touching the session.
  broken["timeout_seconds"] = "600";
  EXPECT_EQ(code_of(exchange_codex_turn(broken)), "connector_turn_contract_invalid");
  EXPECT_EQ(code_of(invoke_customer_turn(kKind, other)), "ok") << "the session still serves";
  // The requests are one prepare and one exchange of the other turn; the broken turn sent nothing.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(CodexTurn, PrepareFailures) {
  // A home preparation that reports its own error code and exits with 2.
  const Scenario failure_report = {{"stdout", R"({"error_code":"connector_codex_home_unavailable"})"}, {"exit", 2}};
  struct Case {
    const char* name;
    Scenario scenario;
    const char* expected;
    const char* again;  // the same prepare right after
    Starts starts;
  };
  // In the again column, a control failure leaves the session closed for good, while a home
  // failure leaves cleanup unconfirmed. No case writes the journal.
  const std::vector<Case> cases = {
      {"prepare answered with an object", serving({{"1", {{"result", Scenario::object()}}}}),
       "connector_codex_control_invalid", "connector_codex_control_closed",
       {"customer-home-prepare", "customer-runtime"}},
      {"prepare refused by the sidecar", serving({{"1", {{"error_code", "connector_codex_not_authenticated"}}}}),
       "connector_codex_not_authenticated", "connector_codex_control_closed",
       {"customer-home-prepare", "customer-runtime"}},
      {"prepare unanswered in time", serving({{"1", {{"delay_ms", 5000}}}}), "connector_codex_control_timeout",
       "connector_codex_control_closed", {"customer-home-prepare", "customer-runtime"}},
      {"home preparation fails", {{"customer-home-prepare", failure_report}}, "connector_codex_home_unavailable",
       "connector_codex_cleanup_unconfirmed", {"customer-home-prepare"}},
      {"home answers something else", {{"customer-home-prepare", {{"stdout", R"({"status":"Ready"})"}}}},
       "connector_codex_control_invalid", "connector_codex_cleanup_unconfirmed", {"customer-home-prepare"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_runtime();
    sidecar_.set_scenario(c.scenario);
    const auto before = started().size();
    const Json turn = valid_turn(++n);
    EXPECT_EQ(code_of(prepare_customer_turn(kKind, turn)), c.expected);
    EXPECT_EQ(code_of(prepare_customer_turn(kKind, turn)), c.again);
    const auto all = started();
    // Only the starts made by this case are compared.
    EXPECT_EQ(Starts(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.starts);
    EXPECT_EQ(state_of(turn), "FRESH");
  }
  // The diagnostics keep the home failure's code as the first failure.
  EXPECT_NE(diagnostics().find(R"("first_failure":{"code":"connector_codex_home_unavailable")"), std::string::npos);
}

TEST_F(CodexTurn, SidecarThatCannotStartLeavesTheSessionWithoutProcess) {
  sidecar_.set_scenario(serving());
  const Json turn = valid_turn(1);
  {
    // No place for the diagnostics file: the sidecar is not started.
    test::ScopedEnv nowhere("XDG_CONFIG_HOME", (roaming_.path() / "file").string());
    // XDG_CONFIG_HOME now names a regular file, so no diagnostics folder can be made under it.
    test::write_file(roaming_.path() / "file", "x");
    EXPECT_EQ(code_of(prepare_customer_turn(kKind, turn)), "connector_codex_diagnostics_unavailable");
    // The home is prepared before the diagnostics check stops the runtime from starting.
    EXPECT_EQ(started(), Starts{"customer-home-prepare"});
  }
  EXPECT_EQ(code_of(prepare_customer_turn(kKind, turn)), "ok");
  // With the environment restored, only the runtime starts, because the home is already prepared
  // for this case.
  EXPECT_EQ(started(), (Starts{"customer-home-prepare", "customer-runtime"}));
}

TEST_F(CodexTurn, StaleSessionThatDoesNotCloseStopsTheRuntime) {
  // The runtime is scripted to ignore its close, so closing it runs into the close's time limit.
  sidecar_.set_scenario(serving(Scenario::object(), {{"ignore", true}}));
  ASSERT_EQ(code_of(prepare_customer_turn(kKind, valid_turn(1))), "ok");
  const pid_t stuck = pid_of_start(1);
  const Json next = valid_turn(2);
  // Replacing the stuck session makes the new prepare fail.
  EXPECT_EQ(code_of(prepare_customer_turn(kKind, next)), "connector_codex_cleanup_unconfirmed");
  EXPECT_TRUE(test::process_gone(stuck)) << "killed after the close's time limit";
  // A killed sidecar is recorded with a cleanup timeout and no exit code.
  EXPECT_NE(diagnostics().find(R"("fields":{"cleanup_timeout":true,"exit_code":null})"), std::string::npos);
  {
    auto& runtime = codex::codex_runtime();
    auto state = codex::lock_codex_runtime(runtime.state_mutex);
    EXPECT_TRUE(runtime.state.registry.empty()) << "the turn's own entry is removed";
  }
  // Once cleanup is unconfirmed, later prepares and invokes here are refused and no further
  // sidecar starts.
  EXPECT_EQ(code_of(prepare_customer_turn(kKind, valid_turn(3))), "connector_codex_cleanup_unconfirmed");
  EXPECT_EQ(code_of(invoke_customer_turn(kKind, next)), "connector_codex_cleanup_unconfirmed");
  EXPECT_EQ(started().size(), 2u);
}

TEST(CodexExchangeTimeLimit, TimeoutPlusFifteenSeconds) {
  struct Case {
    Json timeout;
    std::optional<std::chrono::nanoseconds> expected;
  };
  // The limit is the turn's timeout plus 15 seconds. A timeout of 0.5 gives 15.5 s and 1e-9 gives
  // 15 s plus 1 ns, so fractions are kept to the nanosecond; a timeout that is not a number gives
  // no limit.
  const std::vector<Case> cases = {
      {600, 615s},
      {0.5, 15500ms},
      {1e-9, 15s + 1ns},
      {"600", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    Json turn = valid_turn();
    turn["timeout_seconds"] = c.timeout;
    EXPECT_EQ(codex_exchange_time_limit(turn), c.expected) << c.timeout;
  }
}

}  // namespace
}  // namespace norva::customer::testing
