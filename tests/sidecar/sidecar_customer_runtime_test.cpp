// "customer-runtime": one conversation per process over the control channel, with the
// real Codex CLI against the stand-in model.
#include <sys/stat.h>

#include <chrono>
#include <list>
#include <set>
#include <thread>

#include "connector_records/connector_records.hpp"
#include "platform/digest.hpp"
#include "sidecar_fixture.hpp"

namespace norva::sidecar_test {
namespace {

using namespace std::chrono_literals;

// One user item in Responses form: role user, with content a list holding a single input_text
// part.
Json user_message(const std::string& text) {
  return Json{{"role", "user"}, {"content", Json::array({Json{{"type", "input_text"}, {"text", text}}})}};
}

// A strict output schema: an object with exactly one required string property, answer, and no
// other properties.
Json answer_schema() {
  return Json{{"type", "object"},
              {"properties", {{"answer", {{"type", "string"}}}}},
              {"required", Json::array({"answer"})},
              {"additionalProperties", false}};
}

// A customer turn as the desktop sends it.
Json customer_turn(const Json& input, const Json& tools = Json::array(), double timeout_seconds = 60) {
  // The instructions are hashed into prompt_checksum_sha256 below, so that checksum matches the
  // body's instructions.
  const std::string instructions = "You research Maltese VAT questions.";
  // The same invocation id goes into the body's metadata and into the envelope's invocation_id.
  const std::string invocation = "0b9a7f0e-5d1c-4c1e-9d7a-3f2b1c0d9e8f";
  Json body = {
      {"model", "gpt-5.6-sol"},
      {"instructions", instructions},
      {"input", input},
      {"store", false},
      {"reasoning", {{"effort", "max"}}},
      {"include", Json::array({"reasoning.encrypted_content"})},
      {"tools", tools},
      {"tool_choice", "auto"},
      {"parallel_tool_calls", false},
      {"max_output_tokens", 4096},
      {"text",
       {{"format", {{"type", "json_schema"}, {"name", "answer"}, {"schema", answer_schema()}, {"strict", true}}}}},
      {"safety_identifier", "user-1"},
      {"metadata", {{"norva_invocation_id", invocation}, {"norva_role", "owner"}}}};
  // Whether tools are given decides run_id (null without tools) and phase (intake without,
  // research with). timeout_seconds bounds the exchange, as the hung-turn test relies on.
  return Json{{"contract_version", "norva-customer-responses-turn-v1"},
              {"workflow_contract", "agentic-memo-max-owner-v2"},
              {"tenant_id", "11111111-1111-1111-1111-111111111111"},
              {"user_id", "22222222-2222-2222-2222-222222222222"},
              {"device_id", "33333333-3333-3333-3333-333333333333"},
              {"execution_session_id", "44444444-4444-4444-4444-444444444444"},
              {"case_id", "55555555-5555-5555-5555-555555555555"},
              {"run_id", tools.empty() ? Json(nullptr) : Json("66666666-6666-6666-6666-666666666666")},
              {"invocation_id", invocation},
              {"role", "owner"},
              {"phase", tools.empty() ? "intake" : "research"},
              {"profile_id", "profile"},
              {"profile_version", "1"},
              {"prompt_checksum_sha256", digest::sha256_hex(instructions)},
              {"input_checksum_sha256", std::string(64, '0')},
              {"output_schema_checksum_sha256", std::string(64, '0')},
              {"requested_model_identifier", "gpt-5.6-sol"},
              {"funding_source", "customer_managed"},
              {"idempotency_key", "turn-key-1"},
              {"timeout_seconds", timeout_seconds},
              {"max_input_tokens", 100000},
              {"body", body}};
}

Json search_tool() {
  return Json{{"type", "function"},
              {"name", "search_corpus"},
              {"description", "Searches the VAT corpus."},
              {"parameters", {{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}}},
              {"strict", true}};
}

// The reply as the desktop reads and checks a turn result.
connectors::ProviderReply desktop_reads(const Json& reply) {
  // A reply must be an object of exactly two keys, one of them result.
  EXPECT_TRUE(reply.is_object() && reply.size() == 2 && reply.contains("result")) << reply.dump();
  // The result is read with the desktop's provider-reply reader. If it cannot be read, a default
  // ProviderReply is returned after the expectation fails.
  auto read = connectors::read_provider_reply_value(reply.value("result", Json()));
  EXPECT_TRUE(read) << reply.dump();
  if (!read) return {};
  const Json& content = read->content;
  // A customer-managed turn must set no model revision, reported model, cost, currency or
  // cost-known flag, and its content must carry no model name.
  EXPECT_FALSE(read->served_provider_model_revision || read->provider_reported_model_identifier ||
               read->estimated_customer_cost || read->currency || read->cost_known);
  EXPECT_TRUE(content.is_object());
  EXPECT_TRUE(!content.contains("model") || content["model"].is_null());
  EXPECT_EQ(content.value("status", ""), "completed");
  EXPECT_TRUE(content.value("output", Json()).is_array());
  // The token counts in the content's usage must equal the reader's input_tokens and output_tokens
  // exactly.
  EXPECT_EQ(json::as_u64(content["usage"]["input_tokens"]), std::optional<std::uint64_t>(read->input_tokens));
  EXPECT_EQ(json::as_u64(content["usage"]["output_tokens"]), std::optional<std::uint64_t>(read->output_tokens));
  return *read;
}

class SidecarCustomerRuntime : public SidecarTest {
 protected:
  // Each session starts its own sidecar process running customer-runtime.
  Session session() { return Session(sidecar(), {"customer-runtime"}, environment()); }
  fs::path customer_home() const { return data() / "NORVA" / "codex" / "customer-home"; }
  // The model catalogs in the CLI's home.
  std::set<fs::path> catalogs() const {
    // Collects the files in the CLI's home named model-catalog-*.json. A set is used, so
    // comparisons do not depend on directory order.
    std::set<fs::path> out;
    for (const auto& entry : fs::directory_iterator(codex_home())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("model-catalog-") && name.ends_with(".json")) out.insert(entry.path());
    }
    return out;
  }
  // One whole conversation of one turn through the sidecar `program`; empty when it ran.
  std::string converse(const fs::path& program) {
    // Returns a short note on the first step that failed, so that ASSERT_EQ against "" prints
    // where the conversation broke. A clean exit is required as well as a result.
    Session s(program, {"customer-runtime"}, environment());
    const Json turn = customer_turn(Json::array({user_message("Q")}));
    const Json prepared = s.request(1, "prepare", turn, 180s);
    if (prepared != Json({{"id", 1}, {"result", nullptr}})) return "prepare: " + prepared.dump();
    const Json exchanged = s.request(2, "exchange", turn);
    if (!exchanged.contains("result")) return "exchange: " + exchanged.dump();
    auto exit = s.finish();
    return exit && exit->success() ? "" : "no clean exit";
  }
};

TEST_F(SidecarCustomerRuntime, ATwoTurnConversationResumesItsThread) {
  auto& model = stand_in(
      Json::array({message_step("{\"answer\":\"first\"}", 100, 10), message_step("{\"answer\":\"second\"}", 250, 20)}));
  Session s = session();
  Json input = Json::array({user_message("What is the VAT rate on books?")});
  // prepare answers with result null. exchange with the same turn then runs the turn.
  EXPECT_EQ(s.request(1, "prepare", customer_turn(input)), Json({{"id", 1}, {"result", nullptr}}));
  auto first = desktop_reads(s.request(2, "exchange", customer_turn(input)));
  ASSERT_EQ(first.content["output"].size(), 1u);
  const Json& message = first.content["output"][0];
  EXPECT_EQ(message["type"], "message");
  EXPECT_EQ(message["role"], "assistant");
  EXPECT_EQ(message["content"][0]["type"], "output_text");
  // The output_text part holds the model's JSON answer as a string, which must parse strictly back
  // to {"answer":"first"}.
  EXPECT_EQ(json::read_strict(message["content"][0]["text"].get<std::string>()), Json({{"answer", "first"}}));
  EXPECT_EQ(first.input_tokens, 100u);
  EXPECT_EQ(first.output_tokens, 10u);

  // The next turn repeats the conversation and adds one question.
  input.push_back(message);
  input.push_back(user_message("And on e-books?"));
  // In this same process, prepare accepts the longer conversation and resumes the thread from the
  // first turn. A fresh process refuses that, as RequestsTheSessionCannotServeAreAnsweredWithACode
  // shows.
  EXPECT_EQ(s.request(3, "prepare", customer_turn(input)), Json({{"id", 3}, {"result", nullptr}}));
  auto second = desktop_reads(s.request(4, "exchange", customer_turn(input)));
  EXPECT_EQ(json::read_strict(second.content["output"][0]["content"][0]["text"].get<std::string>()),
            Json({{"answer", "second"}}));
  // Each turn reports its own usage, not the thread's running total.
  EXPECT_EQ(second.input_tokens, 250u);
  EXPECT_EQ(second.output_tokens, 20u);

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The model's second request must hold the earlier question and answer from the thread plus the
  // new question. The earlier question must appear exactly once, because find and rfind agree only
  // for a single occurrence.
  const std::string resumed = json::write_compact(requests[1]["input"]);
  // The thread carries the first exchange; the new question is sent once.
  EXPECT_NE(resumed.find("VAT rate on books"), std::string::npos);
  EXPECT_NE(resumed.find("first"), std::string::npos);
  EXPECT_NE(resumed.find("And on e-books?"), std::string::npos);
  EXPECT_EQ(resumed.find("VAT rate on books"), resumed.rfind("VAT rate on books"));
  // The reasoning effort from the turn's body reaches the model on the resumed turn too.
  EXPECT_EQ(requests[1]["reasoning"]["effort"], "max");

  auto exit = s.finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  // The session's working folder went with it.
  EXPECT_TRUE(!fs::exists(customer_home()) || fs::is_empty(customer_home()));
}

TEST_F(SidecarCustomerRuntime, TheTurnsOwnFunctionsComeBackAsFunctionCalls) {
  const std::string calls =
      "{\"final_answer\":null,\"function_calls\":[{\"name\":\"search_corpus\",\"arguments\":\"{\\\"query\\\":"
      "\\\"books\\\"}\"}]}";
  auto& model =
      stand_in(Json::array({message_step(calls, 100, 10),
                            message_step("{\"final_answer\":{\"answer\":\"5%\"},\"function_calls\":[]}", 150, 12)}));
  Session s = session();
  const Json tools = Json::array({search_tool()});
  Json input = Json::array({user_message("Books?")});
  ASSERT_EQ(s.request(1, "prepare", customer_turn(input, tools)), Json({{"id", 1}, {"result", nullptr}}));
  auto first = desktop_reads(s.request(2, "exchange", customer_turn(input, tools)));
  ASSERT_EQ(first.content["output"].size(), 1u);
  // Taken as a copy because it is pushed into input below, which may reallocate the array.
  const Json call = first.content["output"][0];
  EXPECT_EQ(call["type"], "function_call");
  EXPECT_EQ(call["name"], "search_corpus");
  EXPECT_EQ(call["arguments"], "{\"query\":\"books\"}");
  // The call id is made by the sidecar, so only its type is checked. It is sent back unchanged in
  // the function_call_output.
  ASSERT_TRUE(call["call_id"].is_string());

  // The model was asked for the call through its answer schema, never as a CLI tool.
  auto requests = model.requests();
  ASSERT_GE(requests.size(), 1u);
  // The tool reaches the model only as an enum of names in the answer schema, and its description
  // is written into the input text.
  const Json& schema = requests[0]["text"]["format"]["schema"];
  EXPECT_EQ(schema["properties"]["function_calls"]["items"]["properties"]["name"]["enum"],
            Json::array({"search_corpus"}));
  EXPECT_NE(json::write_compact(requests[0]["input"]).find("Searches the VAT corpus."), std::string::npos);

  // The next turn appends the call and its output, as the desktop does. The output text must
  // appear in the model's second request.
  input.push_back(call);
  input.push_back(Json{{"type", "function_call_output"}, {"call_id", call["call_id"]}, {"output", "[passage 12]"}});
  ASSERT_EQ(s.request(3, "prepare", customer_turn(input, tools)), Json({{"id", 3}, {"result", nullptr}}));
  auto second = desktop_reads(s.request(4, "exchange", customer_turn(input, tools)));
  ASSERT_EQ(second.content["output"].size(), 1u);
  EXPECT_EQ(second.content["output"][0]["type"], "message");
  EXPECT_EQ(json::read_strict(second.content["output"][0]["content"][0]["text"].get<std::string>()),
            Json({{"answer", "5%"}}));
  requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(json::write_compact(requests[1]["input"]).find("[passage 12]"), std::string::npos);
  auto exit = s.finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

// Each step sends one raw control line and checks the reply. State carries from step to step, so
// the order of the steps matters.
TEST_F(SidecarCustomerRuntime, RequestsTheSessionCannotServeAreAnsweredWithACode) {
  stand_in(Json::array({message_step("{\"answer\":\"x\"}")}));
  Session s = session();
  const Json one = Json::array({user_message("Q")});
  const Json two = Json::array({user_message("Q"), user_message("R")});
  struct Step {
    std::string line;
    Json expected;
  };
  // Steps 1 and 2 fail before anything is prepared: exchange needs a prepare first, and a fresh
  // process may only prepare a one-item conversation. A line that is not JSON, an unknown method,
  // a turn that is not an object and a missing turn all get control_invalid. A line that cannot be
  // parsed is answered with id 0.
  const std::vector<Step> steps = {
      // Not prepared yet.
      {json::write_compact_sorted(Json{{"id", 1}, {"method", "exchange"}, {"turn", customer_turn(one)}}),
       Json{{"id", 1}, {"error_code", "connector_codex_invocation_not_prepared"}}},
      // A new process cannot take up a conversation of two items.
      {json::write_compact_sorted(Json{{"id", 2}, {"method", "prepare"}, {"turn", customer_turn(two)}}),
       Json{{"id", 2}, {"error_code", "connector_codex_resume_unavailable"}}},
      {"not json", Json{{"id", 0}, {"error_code", "connector_codex_control_invalid"}}},
      {json::write_compact(Json{{"id", 3}, {"method", "explain"}, {"turn", customer_turn(one)}}),
       Json{{"id", 3}, {"error_code", "connector_codex_control_invalid"}}},
      {json::write_compact(Json{{"id", 4}, {"method", "prepare"}, {"turn", "not a turn"}}),
       Json{{"id", 4}, {"error_code", "connector_codex_control_invalid"}}},
      {json::write_compact(Json{{"id", 5}, {"method", "prepare"}}),
       Json{{"id", 5}, {"error_code", "connector_codex_control_invalid"}}},
      {json::write_compact_sorted(Json{{"id", 6}, {"method", "prepare"}, {"turn", customer_turn(one)}}),
       Json{{"id", 6}, {"result", nullptr}}},
      // The same conversation again, without anything new.
      {json::write_compact_sorted(Json{{"id", 7}, {"method", "exchange"}, {"turn", customer_turn(one)}}), Json()},
      {json::write_compact_sorted(Json{{"id", 8}, {"method", "exchange"}, {"turn", customer_turn(one)}}),
       Json{{"id", 8}, {"error_code", "connector_codex_resume_unavailable"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line.substr(0, 60));
    s.send_line(step.line);
    auto reply = s.reply();
    ASSERT_TRUE(reply);
    // A null expectation marks the one turn that runs (step 7), and only its result key is
    // checked. Step 8 repeats the same conversation with nothing new and must be refused.
    if (step.expected.is_null()) {
      EXPECT_TRUE(reply->contains("result")) << reply->dump();  // a turn that ran
    } else {
      EXPECT_EQ(*reply, step.expected);
    }
  }
  auto exit = s.finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

TEST_F(SidecarCustomerRuntime, AToolActionEndsTheConversation) {
  const fs::path marker = dir_.path() / "marker";
  auto& model = stand_in(Json::array({Json{{"kind", "shell"}, {"command", "touch " + marker.string()}}}));
  Session s = session();
  const Json input = Json::array({user_message("Q")});
  ASSERT_EQ(s.request(1, "prepare", customer_turn(input)), Json({{"id", 1}, {"result", nullptr}}));
  EXPECT_EQ(s.request(2, "exchange", customer_turn(input)),
            Json({{"id", 2}, {"error_code", "connector_tool_action_rejected"}}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(model.requests().size(), 1u);
  // After the rejection the conversation is closed: even a longer input gets control_closed, yet
  // the sidecar still exits cleanly.
  Json longer = input;
  longer.push_back(user_message("again"));
  EXPECT_EQ(s.request(3, "exchange", customer_turn(longer)),
            Json({{"id", 3}, {"error_code", "connector_codex_control_closed"}}));
  auto exit = s.finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

// 1,100,000 characters fit well inside the 4,194,304-byte control-line limit but exceed what this
// test expects the CLI to take in one turn. prepare accepts the turn, and exchange must refuse it
// before the model is asked.
TEST_F(SidecarCustomerRuntime, ATurnTooLargeForOneTurnOfTheCliGetsItsOwnCode) {
  auto& model = stand_in(Json::array({message_step("{\"answer\":\"x\"}")}));
  Session s = session();
  // More characters than the CLI takes in one turn, well inside a control line.
  const Json turn = customer_turn(Json::array({user_message(std::string(1'100'000, 'q'))}));
  ASSERT_EQ(s.request(1, "prepare", turn), Json({{"id", 1}, {"result", nullptr}}));
  EXPECT_EQ(s.request(2, "exchange", turn), Json({{"id", 2}, {"error_code", "connector_task_too_large"}}));
  EXPECT_TRUE(model.requests().empty());
  auto exit = s.finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

TEST_F(SidecarCustomerRuntime, AHungTurnEndsAtItsTimeOut) {
  stand_in(Json::array({Json{{"kind", "hang"}}}));
  Session s = session();
  const Json turn = customer_turn(Json::array({user_message("Q")}), Json::array(), 2);
  ASSERT_EQ(s.request(1, "prepare", turn), Json({{"id", 1}, {"result", nullptr}}));
  const auto started = std::chrono::steady_clock::now();
  // The desktop waits the turn's time-out plus 15 s.
  EXPECT_EQ(s.request(2, "exchange", turn, 17s), Json({{"id", 2}, {"error_code", "connector_sidecar_timeout"}}));
  // The time-out must follow the turn's 2 s, well under 10 s, and not the 17 s this test is
  // prepared to wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  auto exit = s.finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

TEST_F(SidecarCustomerRuntime, ControlLinesUpToTheLimitAreRead) {
  stand_in(Json::array({message_step("{\"answer\":\"x\"}")}));
  Session s = session();
  std::string line = json::write_compact_sorted(
      Json{{"id", 1}, {"method", "prepare"}, {"turn", customer_turn(Json::array({user_message("Q")}))}});
  // Spaces go just before the closing brace, so the line is exactly 4,194,304 bytes and still
  // parses as the same object. The count is computed from the size before the insert.
  line.insert(line.size() - 1, 4'194'304 - line.size(), ' ');  // white space inside the object
  ASSERT_EQ(line.size(), 4'194'304u);
  s.send_line(line);
  EXPECT_EQ(s.reply(), Json({{"id", 1}, {"result", nullptr}}));
  // The closing brace becomes a space and a new brace is appended. The line is now one byte over
  // the limit (4,194,305) and must be refused with control_invalid and id 0.
  line.back() = ' ';  // one more blank before the closing brace (insert trips -Wrestrict at -O3)
  line.push_back('}');
  s.send_line(line);
  EXPECT_EQ(s.reply(), Json({{"id", 0}, {"error_code", "connector_codex_control_invalid"}}));
  auto exit = s.finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

TEST_F(SidecarCustomerRuntime, EveryChildDiesWithTheSidecar) {
  stand_in(Json::array({Json{{"kind", "hang"}}}));
  Session s = session();
  const Json turn = customer_turn(Json::array({user_message("Q")}));
  ASSERT_EQ(s.request(1, "prepare", turn), Json({{"id", 1}, {"result", nullptr}}));
  // The sidecar and the CLI it started.
  EXPECT_GE(processes_naming(dir_.path().string()).size(), 2u);
  s.send_line(json::write_compact_sorted(Json{{"id", 2}, {"method", "exchange"}, {"turn", turn}}));
  std::this_thread::sleep_for(1s);  // the turn is under way, the model silent
  // Killing only the sidecar must also end the CLI it started. The check below polls every 100 ms
  // for up to 10 s until no process names the test folder.
  s.kill_sidecar();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!processes_naming(dir_.path().string()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(processes_naming(dir_.path().string()), std::vector<int>{});
}

// Every start of the sidecar removes the working folders of conversations whose
// sidecar is gone, and only those.
TEST_F(SidecarCustomerRuntime, TheNextStartRemovesOnlyTheFoldersOfEndedConversations) {
  stand_in(Json::array({message_step("{\"answer\":\"x\"}")}));
  auto folders = [&] {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(customer_home())) out.push_back(entry.path());
    return out;
  };
  const Json turn = customer_turn(Json::array({user_message("Q")}));
  // This session is prepared and then killed, which leaves exactly one folder behind in the
  // customer home.
  Session ended = session();
  ASSERT_EQ(ended.request(1, "prepare", turn), Json({{"id", 1}, {"result", nullptr}}));
  ended.kill_sidecar();  // as when the desktop gives up on it
  EXPECT_EQ(processes_left(dir_.path().string(), {}, 10s), std::vector<int>{});
  ASSERT_EQ(folders().size(), 1u);

  Session live = session();
  ASSERT_EQ(live.request(1, "prepare", turn), Json({{"id", 1}, {"result", nullptr}}));
  const auto live_folders = folders();
  // The live session's prepare must have removed the ended session's folder, leaving only its own.
  ASSERT_EQ(live_folders.size(), 1u) << "the ended conversation's folder is still there";
  // A separate customer-home-prepare run while the live session holds its folder must leave that
  // folder in place.
  EXPECT_EQ(run({"customer-home-prepare"}).exit_code, 0);
  EXPECT_EQ(folders(), live_folders);
  EXPECT_TRUE(live.request(2, "exchange", turn).contains("result"));
  auto exit = live.finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  // Once the live session finishes cleanly, its folder is gone as well.
  EXPECT_EQ(folders(), std::vector<fs::path>{});
}

// The catalog kept in the CLI's home is made again whenever it is not one the sidecar
// writes: the CLI refuses to start over a damaged one, and one given back its tools
// would offer them.
TEST_F(SidecarCustomerRuntime, ADamagedModelCatalogIsMadeAgain) {
  stand_in(Json::array({message_step("{\"answer\":\"x\"}")}));
  // The first conversation makes the one catalog that the later cases compare against.
  ASSERT_EQ(converse(sidecar()), "");
  const auto made = catalogs();
  ASSERT_EQ(made.size(), 1u);
  const fs::path file = *made.begin();
  const std::string whole = test::read_file(file);
  // A whole one is kept as it is: making it costs a start of the CLI.
  struct stat before = {};
  struct stat after = {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_EQ(converse(sidecar()), "");
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a whole catalog was made again";
  // A catalog identical to the whole one except for the first model's tool_mode.
  Json with_tools = Json::parse(whole);
  with_tools["models"][0]["tool_mode"] = "code_mode_only";
  struct Case {
    std::string name;
    std::string text;
  };
  // Each case overwrites the catalog. The next conversation must succeed and leave the same single
  // catalog file, byte for byte equal to the original.
  const std::vector<Case> cases = {
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"empty", ""},
      {"no models", "{\"models\":[]}"},
      {"no catalog", "[]"},
      {"a model with its tools back", json::write_compact(with_tools)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(file, c.text);
    EXPECT_EQ(converse(sidecar()), "");
    EXPECT_EQ(catalogs(), made);
    EXPECT_TRUE(test::read_file(file) == whole) << "the catalog was not made again";
  }
}

// Two builds of the CLI (two installed releases of the program) share the data folder:
// neither takes away the other's catalog while a conversation may still read it, and
// a build's catalog goes once nothing of that build runs.
TEST_F(SidecarCustomerRuntime, TwoBuildsOfTheCliKeepEachOthersCatalogWhileItIsInUse) {
  stand_in(Json::array({message_step("{\"answer\":\"x\"}")}));
  // The same sidecar beside a copy of the CLI: another file, another build.
  const fs::path other_bin = dir_.path() / "other-build";
  fs::create_directories(other_bin);
  fs::create_hard_link(sidecar(), other_bin / "norva-codex-sidecar");
  fs::copy_file(test::build_dir() / "codex", other_bin / "codex");
  // The copy is given owner read, write and execute so that it can be started.
  fs::permissions(other_bin / "codex", fs::perms::owner_all);
  const fs::path other = other_bin / "norva-codex-sidecar";

  {
    SCOPED_TRACE("twelve conversations at once, six of each build");
    const Json turn = customer_turn(Json::array({user_message("Q")}));
    // A list keeps each Session in place as more are added.
    std::list<Session> sessions;
    for (int i = 0; i < 12; ++i)
      sessions.emplace_back(i % 2 ? other : sidecar(), std::vector<std::string>{"customer-runtime"}, environment());
    const std::string prepare = json::write_compact_sorted(Json{{"id", 1}, {"method", "prepare"}, {"turn", turn}});
    // Every prepare is sent before any reply is read, so all twelve conversations prepare at the
    // same time.
    for (auto& s : sessions) s.send_line(prepare);
    for (auto& s : sessions) EXPECT_EQ(s.reply(180s), Json({{"id", 1}, {"result", nullptr}}));
    for (auto& s : sessions) EXPECT_TRUE(s.request(2, "exchange", turn).contains("result"));
    for (auto& s : sessions) {
      auto exit = s.finish();
      ASSERT_TRUE(exit);
      EXPECT_TRUE(exit->success());
    }
  }

  // With nothing of the other build running, a conversation of this build must remove the other's
  // catalog and leave only its own.
  ASSERT_EQ(converse(sidecar()), "");
  const auto own = catalogs();
  EXPECT_EQ(own.size(), 1u) << "the other build's unused catalog is still there";
  {
    SCOPED_TRACE("a live conversation of the other build");
    Session live(other, {"customer-runtime"}, environment());
    const Json turn = customer_turn(Json::array({user_message("Q")}));
    // While a conversation of the other build is live, its catalog exists and must survive a
    // conversation of this build.
    ASSERT_EQ(live.request(1, "prepare", turn, 180s), Json({{"id", 1}, {"result", nullptr}}));
    const auto others = catalogs();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_NE(others, own);
    ASSERT_EQ(converse(sidecar()), "");
    std::set<fs::path> both = own;
    both.insert(others.begin(), others.end());
    EXPECT_EQ(catalogs(), both);
    EXPECT_TRUE(live.request(2, "exchange", turn).contains("result"));
    auto exit = live.finish();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->success());
  }
  // Once that conversation has finished, the next conversation of this build removes the other
  // build's catalog again.
  ASSERT_EQ(converse(sidecar()), "");
  EXPECT_EQ(catalogs(), own);
}

}  // namespace
}  // namespace norva::sidecar_test
