// "run" and "capability" with the real Codex CLI against the stand-in model: what the
// desktop reads from them, and what the model was (and was not) offered.
#include <chrono>

#include "connector_records/connector_records.hpp"
#include "platform/known_folders.hpp"
#include "shell/security_alarm.hpp"
#include "sidecar_fixture.hpp"

namespace norva::sidecar_test {
namespace {

using namespace std::chrono_literals;

// When stdout is not a failure report, the whole output is embedded in the returned code, so a
// failed EXPECT_EQ shows it.
std::string failure_code(const test::ProcessResult& r) {
  auto failure = connectors::read_sidecar_failure(r.out);
  return failure ? failure->error_code : std::string("<unreadable: ") + r.out + ">";
}

// Every tool name the CLI offered the model, however it nested them.
void collect_tool_names(const Json& value, std::vector<std::string>& names) {
  if (value.is_array()) {
    for (const auto& v : value) collect_tool_names(v, names);
  } else if (value.is_object()) {
    if (value.contains("tools"))
      collect_tool_names(value["tools"], names);
    else if (value.contains("name") && value["name"].is_string())
      names.push_back(value["name"].get<std::string>());
  }
}

// Gathers tool names both from the top-level "tools" and from any additional_tools items in the
// input.
std::vector<std::string> offered_tools(const Json& body) {
  std::vector<std::string> names;
  if (body.contains("tools")) collect_tool_names(body["tools"], names);
  for (const auto& item : body.value("input", Json::array())) {
    if (item.value("type", "") == "additional_tools") collect_tool_names(item["tools"], names);
  }
  return names;
}

// The rules the desktop applies to a reply of "run".
void expect_desktop_accepts_reply(const connectors::ProviderReply& reply) {
  // A run reply must leave the model revision, the reported identifier, the cost and the currency
  // unset. Its token counts must also stay within the bounds checked here.
  EXPECT_FALSE(reply.served_provider_model_revision);
  EXPECT_FALSE(reply.provider_reported_model_identifier);
  EXPECT_FALSE(reply.cost_known);
  EXPECT_FALSE(reply.estimated_customer_cost);
  EXPECT_FALSE(reply.currency);
  EXPECT_LE(reply.input_tokens, 1'000'000u);
  EXPECT_LE(reply.output_tokens, 100'000u);
  EXPECT_TRUE(reply.content.is_object());
}

class SidecarRun : public SidecarTest {
 protected:
  // The folder where runs are kept. Every test expects it to be empty afterwards, so no run leaves
  // files behind.
  fs::path runs() const { return data() / "NORVA" / "codex" / "runs"; }
  bool runs_empty() const { return fs::is_empty(runs()); }
};

TEST_F(SidecarRun, AStructuredAnswerBecomesTheReply) {
  // The last two arguments to message_step come back as the reply's input and output token counts,
  // 120 and 7.
  auto& model = stand_in(Json::array({message_step("{\"answer\":\"18%\"}", 120, 7)}));
  auto r = run({"run"}, json::write_compact(sample_invocation()));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto reply = connectors::read_provider_reply(r.out);
  ASSERT_TRUE(reply) << r.out;
  expect_desktop_accepts_reply(*reply);
  EXPECT_EQ(reply->content, Json({{"answer", "18%"}}));
  EXPECT_EQ(reply->input_tokens, 120u);
  EXPECT_EQ(reply->output_tokens, 7u);

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& body = requests[0];
  EXPECT_EQ(body["model"], "gpt-5.6-sol");
  EXPECT_EQ(body["reasoning"]["effort"], "low");
  // Only the key sets are compared, so the test does not depend on key order or nested values.
  EXPECT_EQ(json::sorted_keys(body["text"]["format"]["schema"]),
            json::sorted_keys(sample_invocation()["task"]["response_schema"]));
  const std::string sent = json::write_compact(body["input"]);
  EXPECT_NE(sent.find("Answer the question in the schema."), std::string::npos);
  EXPECT_NE(sent.find("standard VAT rate in Malta"), std::string::npos);
  for (const auto& name : offered_tools(body)) {
    EXPECT_TRUE(name != "exec_command" && name != "shell" && name != "apply_patch" && name != "web_search" &&
                name != "view_image" && name != "write_stdin")
        << "offered: " << name;
  }
  EXPECT_TRUE(runs_empty());
}

// The CLI takes at most 1,048,576 characters of input in one turn; the desktop sends
// larger tasks (up to 4,194,304 bytes).
TEST_F(SidecarRun, ATaskTooLargeForOneTurnOfTheCliGetsItsOwnCode) {
  struct Case {
    std::size_t question_chars;
    int exit_code;
    std::string code;
  };
  // 1,000,000 two-byte characters make 2,000,000 bytes but stay under 1,048,576 characters, so the
  // run passes. 1,100,000 characters exceed that limit and must fail before the model is asked
  // anything.
  for (const Case& c : {Case{1'000'000, 0, ""}, Case{1'100'000, 1, "connector_task_too_large"}}) {
    SCOPED_TRACE(c.question_chars);
    stand_in_.reset();
    auto& model = stand_in(Json::array({message_step("{\"answer\":\"long\"}")}));
    Json invocation = sample_invocation();
    // Two bytes, one character each.
    std::string question;
    for (std::size_t i = 0; i < c.question_chars; ++i) question += "\xc3\xa9";
    invocation["task"]["payload"]["question"] = question;
    auto r = run({"run"}, json::write_compact(invocation), 120s);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out.substr(0, 200);
    if (c.exit_code == 0) {
      EXPECT_EQ(model.requests().size(), 1u);
    } else {
      EXPECT_EQ(failure_code(r), c.code);
      EXPECT_TRUE(model.requests().empty());
    }
    EXPECT_TRUE(runs_empty());
  }
}

TEST_F(SidecarRun, AnswersTheDesktopCannotUseAreRefused) {
  struct Case {
    Json script;
    std::string code;
  };
  // The three cases are text that is not JSON, JSON that is an array instead of an object, and a
  // failure reported by the model.
  const std::vector<Case> cases = {
      {Json::array({message_step("not json at all")}), "connector_provider_response_invalid"},
      {Json::array({message_step("[1,2]")}), "connector_provider_response_invalid"},
      {Json::array({Json{{"kind", "fail"}, {"message", "stand-in failure"}}}), "connector_codex_turn_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    stand_in_.reset();
    stand_in(c.script);
    auto r = run({"run"}, json::write_compact(sample_invocation()));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(failure_code(r), c.code);
    EXPECT_TRUE(runs_empty());
  }
}

TEST_F(SidecarRun, AShellCommandIsRefusedBeforeItRuns) {
  const fs::path marker = dir_.path() / "marker";
  // The shell step comes first. The answer after it is never requested, because the sidecar stops
  // at the tool call.
  auto& model = stand_in(Json::array(
      {Json{{"kind", "shell"}, {"command", "touch " + marker.string()}}, message_step("{\"answer\":\"done\"}")}));
  const Json invocation = sample_invocation();
  auto r = run({"run"}, json::write_compact(invocation));
  EXPECT_EQ(r.exit_code, 1);
  auto failure = connectors::read_sidecar_failure(r.out);
  ASSERT_TRUE(failure) << r.out;
  EXPECT_EQ(failure->error_code, "connector_tool_action_rejected");
  EXPECT_EQ(failure->tool_action_count, std::optional<std::uint64_t>(1));
  ASSERT_TRUE(failure->event_type);
  // The event type must be a token that shell::is_event_token accepts.
  EXPECT_TRUE(shell::is_event_token(*failure->event_type)) << *failure->event_type;
  EXPECT_FALSE(fs::exists(marker));
  // The operation ended at the request: the model never heard back.
  EXPECT_EQ(model.requests().size(), 1u);
  EXPECT_TRUE(runs_empty());

  // The desktop turns exactly this report into a security alarm.
  test::ScopedEnv data_home("XDG_DATA_HOME", data().string());
  auto parsed = connectors::read_connector_invocation(invocation);
  ASSERT_TRUE(parsed);
  // The alarm is recorded under data(), because XDG_DATA_HOME now points there.
  ASSERT_TRUE(shell::record_tool_action_alarm(*parsed, *failure));
  const fs::path alarms = data() / "NORVA" / "security-alarms";
  ASSERT_TRUE(fs::exists(alarms));
  EXPECT_FALSE(fs::is_empty(alarms));
}

TEST_F(SidecarRun, AHungModelEndsAtTheTimeLimit) {
  // sample_invocation(3) gives a 3 s limit, which is why the bound below is 8 s. A timed_out of
  // false means the sidecar ended on its own, well within run's 60 s.
  stand_in(Json::array({Json{{"kind", "hang"}}}));
  const auto started = std::chrono::steady_clock::now();
  auto r = run({"run"}, json::write_compact(sample_invocation(3)), 60s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(failure_code(r), "connector_sidecar_timeout");
  // Within the desktop's own limit of the time-out plus 5 s.
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(runs_empty());
}

TEST_F(SidecarRun, TheInvocationAndTheReplyLimits) {
  // The reply that an answer of n characters gives, to land on the desktop's limit.
  connectors::ProviderReply probe;
  probe.content = Json{{"answer", ""}};
  probe.input_tokens = 120;
  probe.output_tokens = 7;
  // The overhead is the reply size with an empty answer. Each 'x' needs no escaping and adds one
  // byte, so a reply of size S needs S − overhead characters of answer. At the limit that is
  // 2,097,152 − overhead.
  const std::size_t overhead = connectors::write_provider_reply(probe)->size();
  constexpr std::size_t kReplyLimit = 2'097'152;
  struct Case {
    std::size_t reply_size;
    int exit_code;
    std::string code;
  };
  for (const Case& c : {Case{kReplyLimit, 0, ""}, Case{kReplyLimit + 1, 1, "connector_response_too_large"}}) {
    SCOPED_TRACE(c.reply_size);
    stand_in_.reset();
    const std::string answer = json::write_compact(Json{{"answer", std::string(c.reply_size - overhead, 'x')}});
    stand_in(Json::array({message_step(answer, 120, 7)}));
    // The input at exactly the largest invocation the desktop sends.
    std::string input = json::write_compact(sample_invocation());
    // The compact JSON is padded with trailing spaces to exactly 4,194,304 bytes.
    input.resize(4'194'304, ' ');
    auto r = run({"run"}, input, 120s);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out.substr(0, 200);
    if (c.exit_code == 0) {
      EXPECT_EQ(r.out.size(), c.reply_size);
    } else {
      EXPECT_EQ(failure_code(r), c.code);
    }
  }
}

TEST_F(SidecarRun, CapabilityReportMeetsTheDesktopRules) {
  stand_in(Json::array({message_step("{\"capability\":\"confirmed\"}", 40, 5)}));
  auto r = run({"capability", "gpt-5.6-sol"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The whole report must fit in 65,536 bytes.
  EXPECT_LE(r.out.size(), 65'536u);
  auto report = json::read_strict(r.out);
  ASSERT_TRUE(report && report->is_object()) << r.out;
  const Json& rep = *report;
  // Each string must be non-empty and within its limit. It may use only letters, digits, space and
  // ._:+-, and must not be "unavailable".
  auto report_string = [&](const char* key, std::size_t limit) {
    ASSERT_TRUE(rep.contains(key) && rep[key].is_string()) << key;
    const std::string s = rep[key].get<std::string>();
    EXPECT_TRUE(!s.empty() && s.size() <= limit) << key;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ ._:+-"),
              std::string::npos)
        << key << ": " << s;
    EXPECT_NE(s, "unavailable");
  };
  EXPECT_EQ(rep["schema_version"], "norva-codex-capability-receipt-v1");
  EXPECT_EQ(rep["requested_model_identifier"], "gpt-5.6-sol");
  ASSERT_TRUE(rep.contains("provider_reported_model_identifier"));
  // The key must be present, with a null value.
  EXPECT_TRUE(rep["provider_reported_model_identifier"].is_null());
  EXPECT_EQ(json::as_u64(rep["input_tokens"]), std::optional<std::uint64_t>(40));
  EXPECT_EQ(json::as_u64(rep["output_tokens"]), std::optional<std::uint64_t>(5));
  EXPECT_EQ(json::as_u64(rep["tool_action_count"]), std::optional<std::uint64_t>(0));
  EXPECT_EQ(rep["outcome"], "passed");
  report_string("sdk_version", 50);
  report_string("codex_version", 80);
  report_string("started_at", 64);
  report_string("completed_at", 64);
  ASSERT_TRUE(rep["request_contract_sha256"].is_string());
  // A SHA-256 written in hex is 64 characters long.
  EXPECT_EQ(rep["request_contract_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(rep["codex_version"], "codex-cli 0.169.0");
}

TEST_F(SidecarRun, CapabilityRefusesAWrongAnswerAndAToolAction) {
  struct Case {
    Json script;
    std::string code;
  };
  const std::vector<Case> cases = {
      {Json::array({message_step("{\"capability\":\"maybe\"}")}), "connector_provider_response_invalid"},
      {Json::array({Json{{"kind", "shell"}, {"command", "true"}}}), "connector_tool_action_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    stand_in_.reset();
    stand_in(c.script);
    auto r = run({"capability", "gpt-5.6-sol"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(failure_code(r), c.code);
  }
}

}  // namespace
}  // namespace norva::sidecar_test
