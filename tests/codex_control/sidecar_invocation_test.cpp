// invoke_connector's sidecar branch, the Codex capability run and the preflight's Codex
// check against the scripted fake sidecar.
#include "codex_control/sidecar_invocation.hpp"

#include <gtest/gtest.h>

#include "codex_control/codex_fixture.hpp"
#include "connectors/chat_completions.hpp"
#include "connectors/connector_permit.hpp"
#include "connectors/invocation_fixture.hpp"
#include "connectors/task_validation.hpp"
#include "platform/json.hpp"

namespace norva::codex {
namespace {

using namespace std::chrono_literals;
using fixture::Scenario;

// Meets every rule the cases probe: content is an object, token counts are in range, cost_known is
// false, and there are no model, cost or currency members.
constexpr const char* kReply =
    R"({"content":{"answer":"18%"},"input_tokens":12,"output_tokens":7,"cost_known":false})";

// Drops kReply's closing brace and appends one member, so each case differs from a valid reply by
// exactly that member. For example, the "extra":1 case gives kReply with ,"extra":1 before the
// final }.
std::string reply_with(const std::string& member_text) {
  std::string text = kReply;
  text.pop_back();
  return text + "," + member_text + "}";
}

class SidecarInvocation : public fixture::CodexTest {
 protected:
  // Installs short limits with a 500 ms run margin and a 2 s status limit before any invocation
  // runs.
  void SetUp() override {
    fixture::CodexTest::SetUp();
    auto limits = fixture::short_limits();
    limits.run_margin = 500ms;
    limits.status = 2s;
    set_codex_limits_for_testing(limits);
  }

  // Through the command's head, as the command table calls it.
  std::string invoke(const Json& invocation, Json* reply = nullptr) {
    // Calls the real invoke_connector entry point with the Codex runtime calls, so each result is
    // the error string a caller would get, or "ok".
    auto out = connectors::invoke_connector("codex_subscription", invocation, codex_runtime_calls());
    if (!out) return out.error().str();
    if (reply) *reply = *out;
    return "ok";
  }

  // Sets the timeout both at the top level and in the task, keeping the two in step.
  static Json quick_invocation(double timeout_seconds = 0.5) {
    Json inv = connectors::fixture::valid_invocation();
    inv["timeoutSeconds"] = timeout_seconds;
    inv["task"]["timeout_seconds"] = timeout_seconds;
    return inv;
  }

  // A missing security-alarms folder counts as zero alarms.
  std::size_t alarm_count() const {
    const auto dir = data_.path() / "NORVA" / "security-alarms";
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}));
  }

  void expect_all_ended() { fixture::expect_all_ended(sidecar_); }

  // data_ is declared before data_home_, so the folder exists when XDG_DATA_HOME is pointed at it.
  test::TempDir data_;
  test::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().string()};
};

TEST_F(SidecarInvocation, RunReplies) {
  // Boundary case for the length of an error code: cap passes through as it is, and with one more
  // byte it becomes connector_sidecar_failed.
  const std::string cap = "connector_" + std::string(110, 'a');  // 120 bytes
  // A reply passes only within 1,000,000 input and 100,000 output tokens, with content an object,
  // cost_known false and no model, cost, currency or extra member. 2,097,153 bytes is one byte
  // over 2 MiB. A failure report passes its code when it starts with connector_, is 10 to 120
  // bytes long, has no capital or hyphen and has no other member.
  struct Case {
    const char* name;
    Scenario run;
    std::string expected;
  } cases[] = {
      {"a reply within every rule", {{"stdout", kReply}}, "ok"},
      {"token counts at their bounds",
       {{"stdout", R"({"content":{},"input_tokens":1000000,"output_tokens":100000,"cost_known":false})"}}, "ok"},
      {"input tokens above the bound",
       {{"stdout", R"({"content":{},"input_tokens":1000001,"output_tokens":1,"cost_known":false})"}},
       "connector_sidecar_response_invalid"},
      {"output tokens above the bound",
       {{"stdout", R"({"content":{},"input_tokens":1,"output_tokens":100001,"cost_known":false})"}},
       "connector_sidecar_response_invalid"},
      {"a served model revision", {{"stdout", reply_with(R"("served_provider_model_revision":"gpt-5.6-sol")")}},
       "connector_sidecar_response_invalid"},
      {"a reported model", {{"stdout", reply_with(R"("provider_reported_model_identifier":"m")")}},
       "connector_sidecar_response_invalid"},
      {"a currency", {{"stdout", reply_with(R"("currency":"EUR")")}}, "connector_sidecar_response_invalid"},
      {"a cost of 0", {{"stdout", reply_with(R"("estimated_customer_cost":0)")}}, "connector_sidecar_response_invalid"},
      {"cost known",
       {{"stdout", R"({"content":{},"input_tokens":1,"output_tokens":1,"cost_known":true})"}},
       "connector_sidecar_response_invalid"},
      {"content an array", {{"stdout", R"({"content":[],"input_tokens":1,"output_tokens":1,"cost_known":false})"}},
       "connector_sidecar_response_invalid"},
      {"an extra member", {{"stdout", reply_with(R"("extra":1)")}}, "connector_sidecar_response_invalid"},
      {"not JSON", {{"stdout", "done"}}, "connector_sidecar_response_invalid"},
      {"2,097,153 bytes", {{"stdout_bytes", 2097153}}, "connector_response_too_large"},
      {"a connector code", {{"stdout", R"({"error_code":"connector_rate_limited"})"}, {"exit", 3}},
       "connector_rate_limited"},
      {"\"connector_\" alone (10 bytes)", {{"stdout", R"({"error_code":"connector_"})"}, {"exit", 3}}, "connector_"},
      {"120 bytes", {{"stdout", R"({"error_code":")" + cap + "\"}"}, {"exit", 3}}, cap},
      {"121 bytes", {{"stdout", R"({"error_code":")" + cap + "b\"}"}, {"exit", 3}}, "connector_sidecar_failed"},
      {"\"connector\" (9 bytes)", {{"stdout", R"({"error_code":"connector"})"}, {"exit", 3}},
       "connector_sidecar_failed"},
      {"a capital letter", {{"stdout", R"({"error_code":"Connector_x"})"}, {"exit", 3}}, "connector_sidecar_failed"},
      {"a hyphen", {{"stdout", R"({"error_code":"connector_rate-limited"})"}, {"exit", 3}},
       "connector_sidecar_failed"},
      {"an unknown member", {{"stdout", R"({"error_code":"connector_rate_limited","x":1})"}, {"exit", 3}},
       "connector_sidecar_failed"},
      {"empty output", {{"exit", 3}}, "connector_sidecar_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario run = c.run;
    // read_stdin makes the sidecar take in the whole invocation, so each result depends only on
    // its reply.
    run["read_stdin"] = true;
    sidecar_.set_scenario({{"run", run}});
    EXPECT_EQ(invoke(quick_invocation(5)), c.expected);
  }
  // None of these replies raises a security alarm.
  EXPECT_EQ(alarm_count(), 0u);
  // No sidecar from any case may still be running.
  expect_all_ended();
}

TEST_F(SidecarInvocation, ReplyPassesUnchangedAndTheInvocationArrivesOnStdin) {
  sidecar_.set_scenario({{"run", {{"stdout", kReply}, {"read_stdin", true}}}});
  Json reply;
  ASSERT_EQ(invoke(quick_invocation(5), &reply), "ok");
  // The returned reply has the four absent optional members filled with null, placed as shown.
  EXPECT_EQ(reply.dump(),
            R"({"content":{"answer":"18%"},"input_tokens":12,"output_tokens":7,"served_provider_model_revision":null,)"
            R"("provider_reported_model_identifier":null,"cost_known":false,"estimated_customer_cost":null,)"
            R"("currency":null})");
  const auto starts = sidecar_.starts();
  ASSERT_EQ(starts.size(), 1u);
  // One start, with run as the only argument after the program.
  EXPECT_EQ(starts[0]["argv"], (nlohmann::json{sidecar_.program().string(), "run"}));
}

TEST_F(SidecarInvocation, ToolActionAlarmOnlyForOneAction) {
  struct Case {
    int count;
    std::size_t alarms;
  } cases[] = {{1, 1}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const std::size_t before = alarm_count();
    sidecar_.set_scenario({{"run",
                            {{"read_stdin", true},
                             {"stdout", R"({"error_code":"connector_tool_action_rejected","tool_action_count":)" +
                                            std::to_string(c.count) + "}"},
                             {"exit", 2}}}});
    EXPECT_EQ(invoke(quick_invocation(5)), "connector_tool_action_rejected");
    // Counting the difference keeps an alarm from the first case out of the second case's count.
    EXPECT_EQ(alarm_count() - before, c.alarms);
  }
}

TEST_F(SidecarInvocation, ChecksComeInOrder) {
  Json broken = quick_invocation(5);
  broken["maxOutputTokens"] = 0;  // breaks a contract rule
  broken["task"]["max_output_tokens"] = 0;
  sidecar_.set_scenario({{"run", {{"read_stdin", true}, {"stdout", kReply}}}});

  auto& runtime = codex_runtime();
  {
    auto state = lock_codex_runtime(runtime.state_mutex);
    // A registered session makes the runtime busy, and that is reported ahead of the broken
    // contract rule.
    runtime.state.registry.push_back({"inv-1", "owner", std::make_shared<CodexSession>()});
  }
  EXPECT_EQ(invoke(broken), "connector_runtime_busy");
  {
    auto state = lock_codex_runtime(runtime.state_mutex);
    runtime.state.registry.clear();
  }
  test::TempDir empty;
  set_sidecar_folder_for_testing(empty.path());
  // With the registry empty, a folder without the sidecar program fails next, still ahead of the
  // contract rule.
  EXPECT_EQ(invoke(broken), "connector_official_runtime_unavailable");
  set_sidecar_folder_for_testing(sidecar_.folder());
  // The expected error is taken from encode_sidecar_invocation itself, so the test pins only that
  // this check comes last of the three.
  const auto read = connectors::read_connector_invocation(broken);
  ASSERT_TRUE(read);
  const auto encoded = connectors::encode_sidecar_invocation(*read);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(invoke(broken), encoded.error().str());
  // No check launched the sidecar.
  EXPECT_TRUE(sidecar_.starts().empty());
}

TEST_F(SidecarInvocation, SidecarThatNeverReadsItsInput) {
  // An input far larger than a pipe holds: a write without a deadline would never end.
  Json big = quick_invocation(0.5);
  big["task"]["payload"]["question"] = std::string(1 << 20, 'q');
  sidecar_.set_scenario({{"run", {{"hang", true}}}});
  const auto started = std::chrono::steady_clock::now();
  // The 10 s bound checks that the blocked write gave up near the invocation's 0.5 s timeout.
  EXPECT_EQ(invoke(big), "connector_sidecar_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  expect_all_ended();
}

TEST_F(SidecarInvocation, SidecarThatFloodsItsOutputBeforeReading) {
  Json big = quick_invocation(5);
  big["task"]["payload"]["question"] = std::string(1 << 20, 'q');
  struct Case {
    long long bytes;
    const char* expected;
  } cases[] = {{1 << 20, "connector_sidecar_response_invalid"}, {2097153, "connector_response_too_large"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    sidecar_.set_scenario({{"run", {{"stdout_bytes", c.bytes}, {"read_stdin_last", true}}}});
    EXPECT_EQ(invoke(big), c.expected);
  }
  expect_all_ended();
}

TEST_F(SidecarInvocation, SidecarThatClosesItsInputEarly) {
  Json big = quick_invocation(5);
  big["task"]["payload"]["question"] = std::string(1 << 20, 'q');
  sidecar_.set_scenario({{"run", {{"stdout", kReply}}}});  // exits without reading
  // The sidecar exits without reading the 1 MiB input, and this is reported as
  // connector_sidecar_failed, not as a timeout.
  EXPECT_EQ(invoke(big), "connector_sidecar_failed");
  expect_all_ended();
}

}  // namespace
}  // namespace norva::codex
