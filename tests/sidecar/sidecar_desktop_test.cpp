// The desktop's own Codex commands through norva-command-host (the real command table,
// keyring, journal and folders), which starts the real sidecar and through it the real
// Codex CLI against the stand-in model.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "codex_control/codex_limits.hpp"
#include "codex_control/sidecar_invocation.hpp"
#include "codex_control/sidecar_launcher.hpp"
#include "connector_records/connector_records.hpp"
#include "customer_journal/turn_fixture.hpp"
#include "shell/security_alarm.hpp"
#include "sidecar_fixture.hpp"

namespace norva::sidecar_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kModel = "gpt-5.6-sol";

Json invoke_args(const Json& invocation) {
  return Json{{"kind", "codex_subscription"}, {"invocation", invocation}};
}

Json capability_args() {
  return Json{{"kind", "codex_subscription"}, {"requestedModelIdentifier", kModel}, {"modelAssurance", "reference"}};
}

// A reply of the sidecar as the desktop passes it on: no model, no cost.
Json provider_reply(const Json& content, int input_tokens, int output_tokens) {
  connectors::ProviderReply reply;
  reply.content = content;
  reply.input_tokens = static_cast<std::uint64_t>(input_tokens);
  reply.output_tokens = static_cast<std::uint64_t>(output_tokens);
  return Json::parse(connectors::write_provider_reply(reply).value());
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path());
  return out;
}

Json user_message(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }

// A customer turn of the desktop's contract: invocation `n`, the `step`-th turn of its
// conversation (a journal entry of its own), answering in a small schema.
Json desktop_turn(int n, const Json& input, int step = 1, double timeout_seconds = 60) {
  Json turn = customer::fixture::intake_turn(n);
  turn["body"]["input"] = input;
  turn["body"]["text"]["format"]["schema"] = Json{{"type", "object"},
                                                  {"properties", {{"answer", {{"type", "string"}}}}},
                                                  {"required", Json::array({"answer"})},
                                                  {"additionalProperties", false}};
  turn["timeout_seconds"] = timeout_seconds;
  turn["idempotency_key"] = turn["idempotency_key"].get<std::string>() + "-" + std::to_string(step);
  return turn;
}

// The same in the research phase, with the turn's own function tool, for `role`.
Json research_turn(int n, const Json& input, const std::string& role, int step = 1) {
  Json turn = desktop_turn(n, input, step);
  turn["phase"] = "research";
  turn["run_id"] = customer::fixture::valid_turn(n)["run_id"];
  turn["role"] = role;
  turn["body"]["reasoning"]["effort"] = role == "owner" ? "max" : "xhigh";
  turn["body"]["metadata"]["norva_role"] = role;
  turn["body"]["tools"] = Json::array({customer::fixture::tool("search_corpus")});
  return turn;
}

Json turn_args(const Json& turn) { return Json{{"kind", "codex_subscription"}, {"turn", turn}}; }

// The answer object inside a turn's reply, which holds one assistant message.
Json answer_of(const Json& reply) {
  const Json& output = reply["ok"]["content"]["output"];
  if (!output.is_array() || output.size() != 1 || output[0].value("type", "") != "message") return Json("<no message>");
  auto answer = json::read_strict(output[0]["content"][0]["text"].get<std::string>());
  return answer ? *answer : Json("<not json>");
}

class SidecarDesktop : public HostTest {
 protected:
  fs::path alarms() const { return data() / "NORVA" / "security-alarms"; }
  fs::path customer_home() const { return data() / "NORVA" / "codex" / "customer-home"; }
};

TEST_F(SidecarDesktop, InvokeConnectorRunsTheTaskThroughTheSidecar) {
  // The older protocol carries no reasoning effort.
  Json older = sample_invocation();
  older["protocolVersion"] = "v2";
  older["task"]["decoding_parameters"] = Json{{"tools", "disabled"}};
  struct Case {
    std::string name;
    Json script;
    Json invocation;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"a structured answer", Json::array({message_step("{\"answer\":\"18%\"}", 120, 7)}), sample_invocation(),
       Json{{"ok", provider_reply(Json{{"answer", "18%"}}, 120, 7)}}},
      {"a structured answer after the model's reasoning",
       Json::array({[] {
         Json step = message_step("{\"answer\":\"18%\"}", 120, 7);
         step["reasoning"] = true;
         return step;
       }()}),
       sample_invocation(), Json{{"ok", provider_reply(Json{{"answer", "18%"}}, 120, 7)}}},
      {"a structured answer, older protocol", Json::array({message_step("{\"answer\":\"18%\"}", 120, 7)}), older,
       Json{{"ok", provider_reply(Json{{"answer", "18%"}}, 120, 7)}}},
      {"an answer outside the schema", Json::array({message_step("not json at all")}), sample_invocation(),
       Json{{"err", "connector_provider_response_invalid"}}},
      {"a failed turn", Json::array({Json{{"kind", "fail"}, {"message", "stand-in failure"}}}), sample_invocation(),
       Json{{"err", "connector_codex_turn_failed"}}},
      // The invocation's own time-out ends it, well inside the desktop's (plus 5 s). It
      // leaves the sidecar and the CLI time to start and ask, even on a machine whose
      // disk is busy with builds beside the tests (starts then took over 8 s).
      {"a hung model", Json::array({Json{{"kind", "hang"}}}), sample_invocation(30),
       Json{{"err", "connector_sidecar_timeout"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.reset();
    auto& model = stand_in(c.script);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("invoke_connector", invoke_args(c.invocation)), c.reply);
    const double limit = c.invocation["timeoutSeconds"].get<double>() + 5;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::duration<double>(limit));
    ASSERT_EQ(model.requests().size(), 1u);
    EXPECT_EQ(model.requests()[0]["model"], kModel);
    EXPECT_EQ(processes_besides_host(5s), std::vector<int>{}) << "the run left a process behind";
  }
  EXPECT_TRUE(files_in(alarms()).empty());
}

TEST_F(SidecarDesktop, AToolActionIsRefusedBeforeItRunsAndLeavesAnAlarm) {
  sign_in_host();  // the capability check asks for the sign-in first
  const fs::path marker = dir_.path() / "marker";
  struct Case {
    std::string cmd;
    Json args;
  };
  const std::vector<Case> cases = {
      {"invoke_connector", invoke_args(sample_invocation())},
      {"connector_capability_check", capability_args()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    stand_in_.reset();
    auto& model = stand_in(Json::array(
        {Json{{"kind", "shell"}, {"command", "touch " + marker.string()}}, message_step("{\"answer\":\"done\"}")}));
    const auto before = files_in(alarms()).size();
    EXPECT_EQ(call(c.cmd, c.args), Json({{"err", "connector_tool_action_rejected"}}));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(model.requests().size(), 1u) << "the model heard back from its tool request";
    EXPECT_EQ(processes_besides_host(5s), std::vector<int>{});

    auto files = files_in(alarms());
    ASSERT_EQ(files.size(), before + 1);
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      return fs::last_write_time(a) < fs::last_write_time(b);
    });
    auto alarm = json::read_strict(test::read_file(files.back()));
    ASSERT_TRUE(alarm) << files.back();
    EXPECT_EQ((*alarm)["schema_version"], "norva-tool-action-alarm-v1");
    EXPECT_EQ((*alarm)["requested_model_identifier"], kModel);
    EXPECT_EQ((*alarm)["protocol_version"], "v3");
    EXPECT_EQ((*alarm)["tool_action_count"], 1);
    EXPECT_EQ((*alarm)["outcome"], "turn_aborted_no_partial_result_accepted");
    ASSERT_TRUE((*alarm)["event_type"].is_string());
    EXPECT_NE((*alarm)["event_type"], shell::kUnknownActionEvent) << "the sidecar named no event";
  }
}

TEST_F(SidecarDesktop, CapabilityCheckWritesTheReceiptOfTheSidecarsReport) {
  auto& model = stand_in(Json::array({message_step("{\"capability\":\"confirmed\"}", 40, 5)}));
  EXPECT_EQ(call("connector_capability_check", capability_args()),
            Json({{"err", "connector_codex_not_authenticated"}}));
  EXPECT_TRUE(model.requests().empty());

  sign_in_host();
  const fs::path receipts = data() / "NORVA" / "capability-receipts";
  struct Failing {
    Json step;
    std::string code;
  };
  for (const auto& f : {Failing{message_step("{\"capability\":\"maybe\"}"), "connector_provider_response_invalid"},
                        Failing{Json{{"kind", "fail"}, {"message", "stand-in failure"}}, "connector_codex_turn_failed"}}) {
    SCOPED_TRACE(f.code);
    stand_in_.reset();
    stand_in(Json::array({f.step}));
    EXPECT_EQ(call("connector_capability_check", capability_args()), Json({{"err", f.code}}));
    EXPECT_TRUE(files_in(receipts).empty());
  }

  stand_in_.reset();
  auto& confirming = stand_in(Json::array({message_step("{\"capability\":\"confirmed\"}", 40, 5)}));
  const Json reply = call("connector_capability_check", capability_args());
  ASSERT_TRUE(reply.contains("ok")) << reply;
  const Json& receipt = reply["ok"];
  EXPECT_EQ(receipt["schema_version"], "norva-capability-receipt-v1");
  EXPECT_EQ(receipt["connector_kind"], "codex_subscription");
  EXPECT_EQ(receipt["requested_model_identifier"], kModel);
  EXPECT_TRUE(receipt["provider_reported_model_identifier"].is_null());
  EXPECT_EQ(receipt["model_assurance"], "reference");
  EXPECT_EQ(receipt["codex_version"], "codex-cli 0.169.0");
  EXPECT_EQ(receipt["input_tokens"], 40);
  EXPECT_EQ(receipt["output_tokens"], 5);
  EXPECT_EQ(receipt["tool_action_count"], 0);
  EXPECT_EQ(receipt["outcome"], "passed");
  ASSERT_TRUE(receipt["receipt_id"].is_string());
  const fs::path file = receipts / (receipt["receipt_id"].get<std::string>() + ".json");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(json::read_strict(test::read_file(file)), receipt);
  ASSERT_EQ(confirming.requests().size(), 1u);
  EXPECT_EQ(confirming.requests()[0]["model"], kModel);
}

TEST_F(SidecarDesktop, StatusAndSignOutFollowTheKeyring) {
  stand_in(Json::array({message_step("{\"answer\":\"x\"}")}));
  const Json not_signed_in = {{"err", "connector_codex_not_authenticated"}};
  EXPECT_EQ(call("codex_auth_status", Json::object()), not_signed_in);
  sign_in_host();
  EXPECT_EQ(call("codex_auth_status", Json::object()), Json({{"ok", "connected"}}));
  // Signing out ends a live conversation and clears the customer home first.
  ASSERT_EQ(call("prepare_customer_turn",
                 turn_args(desktop_turn(1, Json::array({user_message("Is a sale of a used car exempt?")})))),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(call("codex_auth_status", Json::object()), Json({{"err", "connector_runtime_busy"}}));
  EXPECT_EQ(call("codex_logout", Json::object()), Json({{"ok", "disconnected"}}));
  EXPECT_EQ(processes_besides_host(10s), std::vector<int>{});
  EXPECT_FALSE(fs::exists(customer_home()));
  EXPECT_EQ(call("codex_auth_status", Json::object()), not_signed_in);
  // Signing out again is no failure.
  EXPECT_EQ(call("codex_logout", Json::object()), Json({{"ok", "disconnected"}}));
  EXPECT_FALSE(fs::exists(codex_home() / "auth.json"));
}

TEST_F(SidecarDesktop, ACustomerConversationResumesItsThreadUntilTheRuntimeCloses) {
  auto& model = stand_in(
      Json::array({message_step("{\"answer\":\"first\"}", 100, 10), message_step("{\"answer\":\"second\"}", 250, 20)}));
  Json input = Json::array({user_message("Is a sale of a used car exempt?")});
  const Json first_turn = desktop_turn(1, input);
  EXPECT_EQ(call("prepare_customer_turn", turn_args(first_turn)), Json({{"ok", nullptr}}));
  // The session's sidecar and the CLI it drives.
  EXPECT_GE(processes_besides_host().size(), 2u);
  const Json first = call("invoke_customer_turn", turn_args(first_turn));
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_EQ(answer_of(first), Json({{"answer", "first"}}));
  EXPECT_EQ(first["ok"]["input_tokens"], 100);
  EXPECT_EQ(first["ok"]["output_tokens"], 10);
  EXPECT_EQ(first["ok"]["content"]["status"], "completed");
  EXPECT_EQ(first["ok"]["cost_known"], false);
  // The journal answers the turn again without the model.
  EXPECT_EQ(call("recover_customer_turn", turn_args(first_turn)), first);

  // The next turn of the conversation repeats it and adds one question.
  input.push_back(first["ok"]["content"]["output"][0]);
  input.push_back(user_message("And of a used boat?"));
  const Json second_turn = desktop_turn(1, input, 2);
  EXPECT_EQ(call("prepare_customer_turn", turn_args(second_turn)), Json({{"ok", nullptr}}));
  const Json second = call("invoke_customer_turn", turn_args(second_turn));
  ASSERT_TRUE(second.contains("ok")) << second;
  EXPECT_EQ(answer_of(second), Json({{"answer", "second"}}));
  // Its own usage, not the thread's running total.
  EXPECT_EQ(second["ok"]["input_tokens"], 250);
  EXPECT_EQ(second["ok"]["output_tokens"], 20);

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string resumed = json::write_compact(requests[1]["input"]);
  EXPECT_NE(resumed.find("used boat"), std::string::npos);
  EXPECT_NE(resumed.find("first"), std::string::npos);
  // The first question comes from the resumed thread, once.
  EXPECT_NE(resumed.find("used car"), std::string::npos);
  EXPECT_EQ(resumed.find("used car"), resumed.rfind("used car"));

  EXPECT_EQ(call("close_customer_runtime", Json::object()), Json({{"ok", nullptr}}));
  EXPECT_EQ(processes_besides_host(10s), std::vector<int>{}) << "the session's sidecar outlived the close";
  EXPECT_FALSE(fs::exists(customer_home()));
  // The closed runtime knows the invocation no more.
  EXPECT_EQ(call("invoke_customer_turn", turn_args(desktop_turn(1, input, 3))),
            Json({{"err", "connector_codex_invocation_not_prepared"}}));
}

TEST_F(SidecarDesktop, TwoRolesConverseSideBySideAndTheTurnsToolsComeBackAsCalls) {
  const std::string call_answer =
      "{\"final_answer\":null,\"function_calls\":[{\"name\":\"search_corpus\",\"arguments\":"
      "\"{\\\"query\\\":\\\"used cars\\\"}\"}]}";
  auto& model = stand_in(Json::array({
      message_step(call_answer, 100, 10),                                                    // owner, first turn
      message_step("{\"final_answer\":{\"answer\":\"reviewed\"},\"function_calls\":[]}", 90, 9),  // reviewer
      message_step("{\"final_answer\":{\"answer\":\"exempt\"},\"function_calls\":[]}", 150, 12),  // owner again
  }));
  Json owner_input = Json::array({user_message("Is a sale of a used car exempt?")});
  const Json owner_first = research_turn(1, owner_input, "owner");
  ASSERT_EQ(call("prepare_customer_turn", turn_args(owner_first)), Json({{"ok", nullptr}}));
  const Json asked = call("invoke_customer_turn", turn_args(owner_first));
  ASSERT_TRUE(asked.contains("ok")) << asked;
  const Json& output = asked["ok"]["content"]["output"];
  ASSERT_EQ(output.size(), 1u) << asked;
  EXPECT_EQ(output[0]["type"], "function_call");
  EXPECT_EQ(output[0]["name"], "search_corpus");
  EXPECT_EQ(output[0]["arguments"], "{\"query\":\"used cars\"}");

  // A reviewer's conversation beside it, in a session and a sidecar of its own.
  const Json reviewer = research_turn(2, Json::array({user_message("Review the memo.")}), "reviewer");
  ASSERT_EQ(call("prepare_customer_turn", turn_args(reviewer)), Json({{"ok", nullptr}}));
  const Json reviewed = call("invoke_customer_turn", turn_args(reviewer));
  ASSERT_TRUE(reviewed.contains("ok")) << reviewed;
  EXPECT_EQ(answer_of(reviewed), Json({{"answer", "reviewed"}}));
  EXPECT_GE(processes_besides_host().size(), 4u) << "two sidecars, each with its CLI";

  owner_input.push_back(output[0]);
  owner_input.push_back(
      Json{{"type", "function_call_output"}, {"call_id", output[0]["call_id"]}, {"output", "[passage 12]"}});
  const Json owner_second = research_turn(1, owner_input, "owner", 2);
  ASSERT_EQ(call("prepare_customer_turn", turn_args(owner_second)), Json({{"ok", nullptr}}));
  const Json answered = call("invoke_customer_turn", turn_args(owner_second));
  ASSERT_TRUE(answered.contains("ok")) << answered;
  EXPECT_EQ(answer_of(answered), Json({{"answer", "exempt"}}));

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["reasoning"]["effort"], "xhigh");
  EXPECT_EQ(json::write_compact(requests[1]["input"]).find("used car"), std::string::npos) << "the roles mixed";
  EXPECT_NE(json::write_compact(requests[2]["input"]).find("[passage 12]"), std::string::npos);

  EXPECT_EQ(call("close_customer_runtime", Json::object()), Json({{"ok", nullptr}}));
  EXPECT_EQ(processes_besides_host(10s), std::vector<int>{});
}

TEST_F(SidecarDesktop, ATurnOfAnotherCaseClosesTheOldSessionFirst) {
  auto& model = stand_in(Json::array({message_step("{\"answer\":\"one\"}"), message_step("{\"answer\":\"two\"}")}));
  const Json input = Json::array({user_message("Is a sale of a used car exempt?")});
  const Json first = desktop_turn(1, input);
  ASSERT_EQ(call("prepare_customer_turn", turn_args(first)), Json({{"ok", nullptr}}));
  EXPECT_EQ(answer_of(call("invoke_customer_turn", turn_args(first))), Json({{"answer", "one"}}));
  const auto old_processes = processes_besides_host();

  Json other_case = desktop_turn(2, input);
  other_case["case_id"] = "55555555-5555-4555-8555-000000000002";
  ASSERT_EQ(call("prepare_customer_turn", turn_args(other_case)), Json({{"ok", nullptr}}));
  const auto now_running = processes_besides_host();
  for (int pid : old_processes) {
    EXPECT_EQ(std::find(now_running.begin(), now_running.end(), pid), now_running.end()) << pid << " outlived its session";
  }
  EXPECT_EQ(answer_of(call("invoke_customer_turn", turn_args(other_case))), Json({{"answer", "two"}}));
  EXPECT_EQ(model.requests().size(), 2u);
  EXPECT_EQ(call("invoke_customer_turn", turn_args(desktop_turn(1, input, 2))),
            Json({{"err", "connector_codex_invocation_not_prepared"}}));
  EXPECT_EQ(call("close_customer_runtime", Json::object()), Json({{"ok", nullptr}}));

  // Each sidecar's diagnostics saw it close cleanly.
  int closed = 0;
  for (const auto& file : files_in(dir_.path() / "config" / "NORVA" / "codex-diagnostics-v1")) {
    auto document = json::read_strict(test::read_file(file));
    ASSERT_TRUE(document) << file;
    EXPECT_TRUE((*document)["first_failure"].is_null()) << *document;
    for (const auto& event : (*document)["events"]) {
      if (event["event"] != "sidecar_closed") continue;
      ++closed;
      EXPECT_EQ(event["fields"]["exit_code"], 0) << event;
      EXPECT_EQ(event["fields"]["cleanup_timeout"], false) << event;
    }
  }
  EXPECT_EQ(closed, 2);
}

TEST_F(SidecarDesktop, AKilledHostTakesARunningTaskAlong) {
  auto& model = stand_in(Json::array({Json{{"kind", "hang"}}}));
  host().send(1000, "invoke_connector", invoke_args(sample_invocation(180)));
  // The task has reached the silent model, so the sidecar and the CLI run it. A count of
  // processes alone would also be met by the short-lived CLI the sidecar runs first.
  // Their start took over 30 s on a machine whose disk was busy with builds beside the tests.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (model.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(model.requests().size(), 1u);
  ASSERT_GE(processes_besides_host().size(), 2u);
  host().kill();
  EXPECT_EQ(processes_left(dir_.path().string(), {}, 10s), std::vector<int>{});
}

TEST_F(SidecarDesktop, TheDesktopsEndTakesALiveSessionAlong) {
  const Json turn = desktop_turn(1, Json::array({user_message("Is a sale of a used car exempt?")}));
  for (const std::string end : {"the window closed", "the process killed"}) {
    SCOPED_TRACE(end);
    stand_in_.reset();
    stand_in(Json::array({message_step("{\"answer\":\"x\"}")}));
    ASSERT_EQ(call("prepare_customer_turn", turn_args(turn)), Json({{"ok", nullptr}}));
    EXPECT_GE(processes_besides_host().size(), 2u);
    if (end == "the window closed") {
      EXPECT_EQ(call("close_interactive_app", Json::object()), Json({{"ok", nullptr}}));
    } else {
      host().kill();
    }
    // The host included.
    EXPECT_EQ(processes_left(dir_.path().string(), {}, 15s), std::vector<int>{});
    host_.reset();
  }
}

TEST_F(SidecarDesktop, ACustomerTurnThatGoesWrongEndsItsSession) {
  const fs::path marker = dir_.path() / "marker";
  struct Case {
    std::string name;
    Json script;
    double timeout_seconds;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a tool action", Json::array({Json{{"kind", "shell"}, {"command", "touch " + marker.string()}}}), 60,
       "connector_tool_action_rejected"},
      {"a failed turn", Json::array({Json{{"kind", "fail"}, {"message", "stand-in failure"}}}), 60,
       "connector_codex_turn_failed"},
      // The turn's own time-out ends it, well inside the desktop's (plus 15 s).
      {"a hung model", Json::array({Json{{"kind", "hang"}}}), 2, "connector_sidecar_timeout"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.reset();
    auto& model = stand_in(c.script);
    const Json input = Json::array({user_message("Is a sale of a used car exempt?")});
    const Json turn = desktop_turn(++n, input, 1, c.timeout_seconds);
    ASSERT_EQ(call("prepare_customer_turn", turn_args(turn)), Json({{"ok", nullptr}}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("invoke_customer_turn", turn_args(turn)), Json({{"err", c.code}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::duration<double>(c.timeout_seconds + 15));
    EXPECT_EQ(model.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(marker));
    // The turn may have reached the model: it is never sent again.
    EXPECT_EQ(call("invoke_customer_turn", turn_args(turn)), Json({{"err", "connector_provider_outcome_uncertain"}}));
    // The session is closed, and its sidecar with it.
    Json next = input;
    next.push_back(user_message("Again?"));
    EXPECT_EQ(call("prepare_customer_turn", turn_args(desktop_turn(n, next, 2))),
              Json({{"err", "connector_codex_control_closed"}}));
    EXPECT_EQ(processes_besides_host(10s), std::vector<int>{});
    EXPECT_EQ(call("close_customer_runtime", Json::object()), Json({{"ok", nullptr}}));
  }
  // Customer turns leave no alarm: that is the connector's and the capability check's.
  EXPECT_TRUE(files_in(alarms()).empty());
}

TEST_F(SidecarDesktop, TheByteLimitsHoldFromEndToEnd) {
  constexpr std::size_t kLimit = 2'097'152;  // a run's output; a turn's compact content
  auto answer_of_length = [](std::size_t n) {
    return json::write_compact(Json{{"answer", std::string(n, 'x')}});
  };
  {
    SCOPED_TRACE("invoke_connector");
    connectors::ProviderReply empty;
    empty.content = Json{{"answer", ""}};
    empty.input_tokens = 120;
    empty.output_tokens = 7;
    const std::size_t overhead = connectors::write_provider_reply(empty)->size();
    for (const std::size_t size : {kLimit, kLimit + 1}) {
      SCOPED_TRACE(size);
      stand_in_.reset();
      stand_in(Json::array({message_step(answer_of_length(size - overhead), 120, 7)}));
      const Json reply = call("invoke_connector", invoke_args(sample_invocation()));
      if (size == kLimit) {
        ASSERT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 200);
        EXPECT_EQ(reply["ok"]["content"]["answer"].get<std::string>().size(), size - overhead);
      } else {
        EXPECT_EQ(reply, Json({{"err", "connector_response_too_large"}}));
      }
    }
  }
  {
    SCOPED_TRACE("the invocation");
    constexpr std::size_t kInvocationLimit = 4'194'304;  // as the desktop encodes it
    auto encoded_size = [](const Json& invocation) {
      auto read = connectors::read_connector_invocation(invocation);
      return read ? connectors::write_connector_invocation(*read).value_or("").size() : 0;
    };
    const std::size_t base = encoded_size(sample_invocation());
    ASSERT_GT(base, 0u);
    for (const std::size_t size : {kInvocationLimit, kInvocationLimit + 1}) {
      SCOPED_TRACE(size);
      stand_in_.reset();
      auto& model = stand_in(Json::array({message_step("{\"answer\":\"long\"}")}));
      Json invocation = sample_invocation();
      invocation["task"]["payload"]["question"] =
          invocation["task"]["payload"]["question"].get<std::string>() + std::string(size - base, 'q');
      ASSERT_EQ(encoded_size(invocation), size);
      // At the limit the desktop sends it, but it is more than the CLI takes in one turn;
      // one byte more and the desktop keeps it. Either way the model never sees it.
      EXPECT_EQ(call("invoke_connector", invoke_args(invocation)), Json({{"err", "connector_task_too_large"}}));
      EXPECT_TRUE(model.requests().empty());
      EXPECT_EQ(processes_besides_host(5s), std::vector<int>{});
    }
  }
  {
    SCOPED_TRACE("invoke_customer_turn");
    // What the content around an empty answer weighs, from one turn.
    stand_in_.reset();
    stand_in(Json::array({message_step(answer_of_length(0), 100, 10)}));
    const Json input = Json::array({user_message("Is a sale of a used car exempt?")});
    ASSERT_EQ(call("prepare_customer_turn", turn_args(desktop_turn(1, input))), Json({{"ok", nullptr}}));
    const Json probe = call("invoke_customer_turn", turn_args(desktop_turn(1, input)));
    ASSERT_TRUE(probe.contains("ok")) << probe;
    const std::size_t overhead = json::write_compact(probe["ok"]["content"]).size();
    int n = 1;
    for (const std::size_t size : {kLimit, kLimit + 1}) {
      SCOPED_TRACE(size);
      stand_in_.reset();
      stand_in(Json::array({message_step(answer_of_length(size - overhead), 100, 10)}));
      const Json turn = desktop_turn(++n, input);
      ASSERT_EQ(call("prepare_customer_turn", turn_args(turn)), Json({{"ok", nullptr}}));
      const Json reply = call("invoke_customer_turn", turn_args(turn));
      if (size == kLimit) {
        ASSERT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 200);
        EXPECT_EQ(json::write_compact(reply["ok"]["content"]).size(), size);
      } else {
        EXPECT_EQ(reply, Json({{"err", "connector_response_too_large"}}));
      }
    }
  }
}

// The desktop with copies of the host and the sidecar beside a stand-in CLI
// (stand_in_codex.py), which sends the app-server messages a test scripts.
class SidecarWithStandInCli : public HostTest {
 protected:
  void SetUp() override {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    for (const char* name : {"norva-command-host", "norva-codex-sidecar"}) {
      std::error_code ec;
      fs::create_hard_link(test::build_dir() / name, bin / name, ec);
      if (ec) fs::copy_file(test::build_dir() / name, bin / name);
    }
    fs::copy_file(test::source_dir() / "tests" / "sidecar" / "stand_in_codex.py", bin / "codex");
    fs::permissions(bin / "codex", fs::perms::owner_all);
    host_program_ = bin / "norva-command-host";
    ASSERT_EQ(run({"customer-home-prepare"}).exit_code, 0);
  }
  fs::path copied_sidecar() const { return dir_.path() / "bin" / "norva-codex-sidecar"; }
  // The app-servers the stand-in plays from now on, one per start.
  void script(const Json& app_servers) {
    fs::remove(codex_home() / "stand-in-cli-starts.jsonl");
    test::write_file(codex_home() / "stand-in-cli.json", json::write_compact(Json{{"app_servers", app_servers}}));
  }
};

// What the CLI might send that the sidecar cannot use: each fails the request it came
// with (or is passed over), the session still closes cleanly, and the next turn runs.
TEST_F(SidecarWithStandInCli, AMalformedCliMessageFailsOnlyItsOwnRequest) {
  const std::string failed = "connector_codex_protocol_failed";
  struct Case {
    std::string name;
    Json turn;         // the stand-in's turn (see stand_in_codex.py)
    std::string code;  // empty: the turn is answered
  };
  auto events = [](Json lines) { return Json{{"events", std::move(lines)}}; };
  const std::vector<Case> cases = {
      {"usage total that is no object",
       events(Json::array({Json{{"method", "thread/tokenUsage/updated"},
                                {"params", {{"threadId", "thread-1"}, {"turnId", "$TURN"}, {"tokenUsage", {{"total", 5}}}}}}})),
       failed},
      {"usage counts that are no numbers",
       events(Json::array({Json{{"method", "thread/tokenUsage/updated"},
                                {"params",
                                 {{"threadId", "thread-1"},
                                  {"turnId", "$TURN"},
                                  {"tokenUsage", {{"total", {{"inputTokens", "many"}, {"outputTokens", 1}}}}}}}}})),
       failed},
      {"item that is no object",
       events(Json::array({Json{{"method", "item/completed"}, {"params", {{"turnId", "$TURN"}, {"item", 7}}}}})),
       failed},
      {"agent message without text",
       events(Json::array(
           {Json{{"method", "item/completed"}, {"params", {{"item", {{"type", "agentMessage"}, {"text", 5}}}}}}})),
       failed},
      {"params that are no object", events(Json::array({Json{{"method", "item/started"}, {"params", {1, 2}}}})),
       failed},
      {"turn result that is no object", Json{{"reply", "{\"id\":$ID,\"result\":5}"}, {"answer", nullptr}}, failed},
      {"turn result without a turn id",
       Json{{"reply", "{\"id\":$ID,\"result\":{\"turn\":{}}}"}, {"answer", nullptr}}, failed},
      {"unknown server request",
       events(Json::array({Json{{"id", "srv-1"}, {"method", "item/somethingNew/request"}, {"params", Json::object()}}})),
       ""},
      {"reply to an unknown id", events(Json::array({"{\"id\":999,\"result\":{\"turn\":{\"id\":\"other\"}}}"})), ""},
      {"line that is not JSON", events(Json::array({"this is not JSON {"})), ""},
  };
  const Json good = Json{{"answer", "{\"answer\":\"later\"}"}, {"input_tokens", 30}, {"output_tokens", 3}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(Json::array({Json{{"turns", Json::array({c.turn})}}, Json{{"turns", Json::array({good})}}}));
    const Json turn = desktop_turn(++n, Json::array({user_message("Is a sale of a used car exempt?")}));
    ASSERT_EQ(call("prepare_customer_turn", turn_args(turn)), Json({{"ok", nullptr}}));
    const Json reply = call("invoke_customer_turn", turn_args(turn));
    if (c.code.empty()) {
      EXPECT_EQ(answer_of(reply), Json({{"answer", "x"}})) << reply;
    } else {
      EXPECT_EQ(reply, Json({{"err", c.code}}));
    }
    // The sidecar answered exactly once and ends with code 0 at the end of its input.
    EXPECT_EQ(call("close_customer_runtime", Json::object()), Json({{"ok", nullptr}}));
    EXPECT_EQ(processes_besides_host(10s), std::vector<int>{});

    const Json later = desktop_turn(100 + n, Json::array({user_message("And of a used boat?")}));
    ASSERT_EQ(call("prepare_customer_turn", turn_args(later)), Json({{"ok", nullptr}}));
    const Json answered = call("invoke_customer_turn", turn_args(later));
    EXPECT_EQ(answer_of(answered), Json({{"answer", "later"}})) << answered;
    EXPECT_EQ(answered["ok"]["input_tokens"], 30);
    EXPECT_EQ(call("close_customer_runtime", Json::object()), Json({{"ok", nullptr}}));
  }
}

// A one-shot run prints a whole failure report and exits with 1 whatever the CLI sent.
TEST_F(SidecarWithStandInCli, AOneShotRunReportsAMalformedCliMessageAsAWholeFailure) {
  const std::vector<Json> turns = {
      Json{{"events",
            Json::array({Json{{"method", "thread/tokenUsage/updated"},
                              {"params", {{"turnId", "$TURN"}, {"tokenUsage", {{"total", "all"}}}}}}})}},
      Json{{"events", Json::array({Json{{"method", "item/completed"}, {"params", {{"item", "text"}}}}})}},
      Json{{"reply", "{\"id\":$ID,\"result\":[]}"}, {"answer", nullptr}},
  };
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.dump());
    script(Json::array({Json{{"turns", Json::array({turn})}}}));
    auto r = test::run_process({copied_sidecar().string(), "run"},
                               test::ProcessOptions{environment(), json::write_compact(sample_invocation()), 60s});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "{\"error_code\":\"connector_codex_protocol_failed\"}");
  }
}

// A CLI that stops reading its input while it keeps sending requests of its own: the
// sidecar's answers fill the pipe, and still the request ends at its own deadline,
// with the CLI gone and the sidecar answering on.
TEST_F(SidecarWithStandInCli, ACliThatStopsReadingCannotHoldARequestPastItsDeadline) {
  script(Json::array({Json{{"turns", Json::array({Json{{"flood", true}, {"answer", nullptr}}})}}}));
  {
    SCOPED_TRACE("customer-runtime");
    Session s(copied_sidecar(), {"customer-runtime"}, environment());
    const Json turn = desktop_turn(1, Json::array({user_message("Is a sale of a used car exempt?")}), 1, 3);
    ASSERT_EQ(s.request(1, "prepare", turn), Json({{"id", 1}, {"result", nullptr}}));
    // The desktop waits for the turn's time-out plus 15 s.
    EXPECT_EQ(s.request(2, "exchange", turn, 18s), Json({{"id", 2}, {"error_code", "connector_sidecar_timeout"}}));
    EXPECT_EQ(s.request(3, "exchange", turn), Json({{"id", 3}, {"error_code", "connector_codex_control_closed"}}));
    auto exit = s.finish();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->success());
  }
  {
    SCOPED_TRACE("run");
    // The desktop waits for the invocation's time-out plus 5 s.
    auto r = test::run_process({copied_sidecar().string(), "run"},
                               test::ProcessOptions{environment(), json::write_compact(sample_invocation(3)), 8s});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "{\"error_code\":\"connector_sidecar_timeout\"}");
  }
  EXPECT_EQ(processes_besides_host(10s), std::vector<int>{});
}

// The desktop's code in this process, with a time limit shorter than the sidecar's own,
// so that it is the desktop that gives up and ends the run.
class SidecarDesktopLimits : public SidecarTest {
 protected:
  void SetUp() override {
    codex::CodexLimits limits;
    limits.capability = 10s;  // the CLI has time to start and ask, even on a busy machine
    codex::set_codex_limits_for_testing(limits);
    codex::set_sidecar_folder_for_testing(test::build_dir());
  }
  void TearDown() override {
    codex::set_sidecar_folder_for_testing({});
    codex::set_codex_limits_for_testing(codex::CodexLimits{});
    SidecarTest::TearDown();
  }

  // The sidecar inherits these from the desktop.
  test::ScopedEnv data_home_{"XDG_DATA_HOME", data().string()};
  test::ScopedEnv home_{"HOME", dir_.path().string()};
};

TEST_F(SidecarDesktopLimits, TheDesktopsLimitEndsTheSidecarAndTheCli) {
  stand_in(Json::array({Json{{"kind", "hang"}}}));
  const auto started = std::chrono::steady_clock::now();
  auto receipt = codex::run_codex_capability(kModel, "reference");
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(), "connector_sidecar_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(stand_in_->requests().size(), 1u) << "the run ended before the model was asked";
  EXPECT_EQ(processes_left(dir_.path().string(), {::getpid()}, 5s), std::vector<int>{});
}

// The user's profile exports a secret and marks every start of a login shell. Neither
// a normal run, a refused tool action nor a run the desktop ends at its deadline leaves
// it anywhere under the data folder, and the next start of the sidecar removes the
// ended run's working folder.
TEST_F(SidecarDesktopLimits, NothingOfTheUsersEnvironmentStaysOnDisk) {
  const std::string canary = "norva-canary-4d2f8e61";
  const fs::path login_shell_ran = dir_.path() / "login-shell-ran";
  const std::string profile = "export NORVA_CANARY_TOKEN=" + canary + "\ntouch " + login_shell_ran.string() + "\n";
  for (const char* name : {".profile", ".bash_profile", ".bashrc"}) test::write_file(dir_.path() / name, profile);
  const fs::path runs = data() / "NORVA" / "codex" / "runs";

  stand_in(Json::array({message_step("{\"answer\":\"18%\"}")}));
  EXPECT_EQ(run({"run"}, json::write_compact(sample_invocation())).exit_code, 0);
  stand_in_.reset();
  stand_in(Json::array({Json{{"kind", "shell"}, {"command", "echo $NORVA_CANARY_TOKEN"}}}));
  auto refused = run({"run"}, json::write_compact(sample_invocation()));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(connectors::read_sidecar_failure(refused.out).value().error_code, "connector_tool_action_rejected");
  stand_in_.reset();
  stand_in(Json::array({Json{{"kind", "hang"}}}));
  EXPECT_EQ(codex::run_codex_capability(kModel, "reference").error(), "connector_sidecar_timeout");
  EXPECT_EQ(processes_left(dir_.path().string(), {::getpid()}, 5s), std::vector<int>{});
  EXPECT_EQ(files_in(runs).size(), 1u) << "the killed run could not tidy up after itself";

  // The next start of the sidecar, whatever it is asked to do.
  EXPECT_EQ(run({"customer-home-prepare"}).exit_code, 0);
  EXPECT_EQ(files_in(runs), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(login_shell_ran)) << "the CLI started a login shell";
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::read_file(entry.path()).find(canary), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace norva::sidecar_test
