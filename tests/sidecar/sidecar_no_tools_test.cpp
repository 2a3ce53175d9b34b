// With the settings the sidecar gives the real Codex CLI, the model is offered no tool
// and no instructions about tools or agents; and a tool the model names anyway is
// refused by the CLI itself, before the sidecar's own kill on the first tool call.
#include <unistd.h>

#include <chrono>

#include "sidecar/engine.hpp"
#include "sidecar_fixture.hpp"

namespace norva::sidecar_test {
namespace {

using namespace std::chrono_literals;
using sidecar::Clock;

// Builds one user message whose content is an array holding a single input_text part.
// customer_turn wraps its question this way.
Json user_message(const std::string& text) {
  return Json{{"role", "user"}, {"content", Json::array({Json{{"type", "input_text"}, {"text", text}}})}};
}

// A customer turn as the desktop sends it (the members the sidecar reads).
Json customer_turn(const std::string& instructions, const std::string& question) {
  // The body carries only what the sidecar reads: the instructions, one user message, a low
  // reasoning effort, and a strict JSON schema. The schema requires a single string "answer" and
  // allows no other properties.
  Json body = {{"instructions", instructions},
               {"input", Json::array({user_message(question)})},
               {"reasoning", {{"effort", "low"}}},
               {"text",
                {{"format",
                  {{"type", "json_schema"},
                   {"name", "answer"},
                   {"schema",
                    {{"type", "object"},
                     {"properties", {{"answer", {{"type", "string"}}}}},
                     {"required", Json::array({"answer"})},
                     {"additionalProperties", false}}}}}}}};
  // The envelope adds an invocation id, a model identifier, a 60 s timeout and the body. The test
  // replaces the model identifier for each model in its loop.
  return Json{{"invocation_id", "0b9a7f0e-5d1c-4c1e-9d7a-3f2b1c0d9e8f"},
              {"requested_model_identifier", "gpt-5.6-sol"},
              {"timeout_seconds", 60},
              {"body", body}};
}

// Content may be a plain string, which is returned as is, or an array of parts. For an array, the
// "text" members are joined in order, and a part without "text" adds an empty string.
std::string texts_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  for (const auto& part : content) out += part.value("text", std::string());
  return out;
}

// What the model was given besides the task: every tool (top level, namespaced or in
// an additional-tools item) and every instruction text other than the ones the
// sidecar passed on.
void expect_only_the_task(const Json& body, const std::vector<std::string>& instructions, const std::string& task) {
  // Passes when "tools" is absent or an empty array. On failure, the first 300 characters of the
  // tools dump are printed.
  EXPECT_TRUE(!body.contains("tools") || body["tools"] == Json::array()) << body["tools"].dump().substr(0, 300);
  if (body.contains("instructions")) {
    // A top-level instructions value must equal one of the allowed texts exactly; containing one
    // is not enough.
    EXPECT_NE(std::find(instructions.begin(), instructions.end(), body["instructions"]), instructions.end());
  }
  // An item with no "type" counts as a message. Any other kind, such as an additional-tools item,
  // fails the ASSERT and ends this helper at once.
  for (const auto& item : body.value("input", Json::array())) {
    ASSERT_EQ(item.value("type", "message"), "message") << item.dump().substr(0, 300);
    const std::string role = item.value("role", "");
    const std::string text = texts_of(item.value("content", Json()));
    // A user message need only contain the task as a substring. The text of every other role must
    // equal an allowed instruction, so any extra system or developer text fails.
    if (role == "user") {
      EXPECT_NE(text.find(task), std::string::npos) << text.substr(0, 300);
    } else {
      EXPECT_NE(std::find(instructions.begin(), instructions.end(), text), instructions.end())
          << role << ": " << text.substr(0, 300);
    }
  }
}

class SidecarNoTools : public SidecarTest {};

// Each model is checked through all three entry points that reach the model: run, capability and a
// customer-runtime session.
TEST_F(SidecarNoTools, TheModelIsOfferedNoToolAndNoToolOrAgentInstructions) {
  // The catalogue's models differ in what the CLI gives them by default (code mode,
  // agents, extra tools).
  for (const std::string model_name : {"gpt-5.6-sol", "gpt-6-astra"}) {
    SCOPED_TRACE(model_name);
    {
      SCOPED_TRACE("run");
      // Resetting before each block means the following stand_in call starts a new script. The
      // request count below then covers only this block.
      stand_in_.reset();
      auto& model = stand_in(Json::array({message_step("{\"answer\":\"18%\"}")}));
      Json invocation = sample_invocation();
      invocation["requiredModelRevision"] = model_name;
      ASSERT_EQ(run({"run"}, json::write_compact(invocation)).exit_code, 0);
      ASSERT_EQ(model.requests().size(), 1u);
      // The request's model matching the loop value shows that requiredModelRevision reached the
      // CLI.
      EXPECT_EQ(model.requests()[0]["model"], model_name);
      expect_only_the_task(model.requests()[0], {"Answer the question in the schema."}, "standard VAT rate in Malta");
    }
    {
      SCOPED_TRACE("capability");
      stand_in_.reset();
      auto& model = stand_in(Json::array({message_step("{\"capability\":\"confirmed\"}")}));
      // Capability takes the model name as an argument and is given no stdin.
      ASSERT_EQ(run({"capability", model_name}).exit_code, 0);
      ASSERT_EQ(model.requests().size(), 1u);
      expect_only_the_task(model.requests()[0],
                           {"You confirm that you can answer in a strict JSON schema. Do not use any tool."},
                           "{\"capability\":\"confirmed\"}");
    }
    {
      SCOPED_TRACE("customer-runtime");
      stand_in_.reset();
      auto& model = stand_in(Json::array({message_step("{\"answer\":\"5%\"}")}));
      // The session speaks numbered requests to the customer-runtime mode. "prepare" must answer
      // with a null result before "exchange" sends the same turn to the model.
      Session s(sidecar(), {"customer-runtime"}, environment());
      Json turn = customer_turn("You research Maltese VAT questions.", "What is the VAT rate on books?");
      turn["requested_model_identifier"] = model_name;
      EXPECT_EQ(s.request(1, "prepare", turn), Json({{"id", 1}, {"result", nullptr}}));
      EXPECT_TRUE(s.request(2, "exchange", turn).contains("result"));
      // The session must end cleanly before the model's requests are counted.
      ASSERT_TRUE(s.finish());
      ASSERT_EQ(model.requests().size(), 1u);
      expect_only_the_task(model.requests()[0], {"You research Maltese VAT questions."}, "VAT rate on books");
    }
  }
}

// The CLI's app-server with exactly the sidecar's command, driven by a client that
// grants nothing and, unlike the sidecar, lets a turn run on after a tool call.
class AppServer {
 public:
  // The catalog gets a 60 s deadline and is kept in catalog_ because the command is built from it.
  // Standard error is piped so that close() can return it, and the reader takes lines of up to 16
  // MiB.
  AppServer(const sidecar::EnginePaths& paths, const fs::path& cwd) {
    auto catalog = sidecar::model_catalog(paths, Clock::now() + 60s);
    if (!catalog) throw std::runtime_error("no model catalog: " + catalog.error().error_code);
    catalog_ = std::move(*catalog);
    auto command = sidecar::app_server_command(paths, cwd, catalog_);
    command.pipe_stderr = true;  // small: a few warnings
    auto child = sidecar::EngineChild::start(command);
    if (!child) throw std::runtime_error("the CLI did not start");
    child_ = std::move(*child);
    reader_.emplace(child_.stdout_fd().get(), 16 * 1024 * 1024);
  }

  // Sends a request with a fresh id, then reads past notifications and server requests until a
  // message has that id and no method. If next() gives null, a placeholder string is returned
  // instead, so the callers' contains("result") checks fail rather than hang.
  Json call(const std::string& method, const Json& params) {
    const int id = next_id_++;
    send(Json{{"id", id}, {"method", method}, {"params", params}});
    for (;;) {
      Json message = next();
      if (message.is_null()) return Json("<no reply to " + method + ">");
      if (message.value("id", Json()) == id && !message.contains("method")) return message;
    }
  }
  // Messages go to the child's stdin as compact JSON, one per line.
  void send(const Json& message) { sidecar::write_all(child_.stdin_fd().get(), json::write_compact(message) + "\n"); }
  // The next message (null at the end or after a minute); a request of the server is
  // refused and kept.
  Json next() {
    for (;;) {
      // Every line gets its own 60 s deadline, so the wait restarts after each message.
      auto line = reader_->next(Clock::now() + 60s);
      if (!line) return Json();
      auto message = json::read_strict(*line);
      // Lines that do not parse, or are not JSON objects, are skipped without a trace.
      if (!message || !message->is_object()) continue;
      // A message with both "id" and "method" is a request from the server. Its method is recorded
      // and answered with the JSON-RPC "method not found" code, so the client grants nothing, and
      // the message is still returned to the caller.
      if (message->contains("id") && message->contains("method")) {
        server_requests.push_back((*message)["method"].get<std::string>());
        send(Json{{"id", (*message)["id"]}, {"error", {{"code", -32601}, {"message", "refused"}}}});
      }
      return *message;
    }
  }
  // Ends the server; what it wrote on its standard error.
  std::string close() {
    // Closing stdin lets the server stop on its own. After at most 10 s its process group is
    // killed regardless, and then stderr is read to EOF.
    child_.stdin_fd().reset();
    child_.wait_for(10s);
    child_.kill_group();
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(child_.stderr_fd().get(), chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    return text;
  }

  std::vector<std::string> server_requests;

 private:
  sidecar::ModelCatalog catalog_;  // held while the server runs
  sidecar::EngineChild child_;
  std::optional<sidecar::LineReader> reader_;
  // Ids start at 1 and grow by one per call, so every reply can be matched to its request.
  int next_id_ = 1;
};

TEST_F(SidecarNoTools, EveryToolTheModelNamesIsRefusedByTheCliWithNothingRun) {
  // HOME and XDG_DATA_HOME point into this test's folders, so the CLI reads its settings and
  // writes its state only there.
  test::ScopedEnv data_home("XDG_DATA_HOME", data().string());
  test::ScopedEnv home("HOME", dir_.path().string());
  const fs::path work = dir_.path() / "work";
  const fs::path canary = work / "canary.txt";
  const fs::path touched = dir_.path() / "touched";
  // The canary's contents. If this text appears in a later model request, some tool read the file.
  const std::string secret = "canary-secret-3f9a1c";
  // The command-running cases all try to create `touched`, which lies outside the work folder. Its
  // existence afterwards proves a command ran.
  const std::string touch = "touch " + touched.string();
  struct Case {
    std::string name;
    Json step;
  };
  auto call = [](const std::string& name, const Json& arguments) {
    return Json{{"kind", "call"}, {"name", name}, {"arguments", arguments}};
  };
  // Each case is the model's first step, followed by a plain answer. The cases cover shell-like
  // calls, a code-mode exec, a patch adding a file, a namespaced agent spawn, a question to the
  // user, web search, image and file reads, and an MCP-style tool name.
  const std::vector<Case> cases = {
      {"shell", call("shell", {{"command", Json::array({"/bin/sh", "-c", touch})}})},
      {"exec_command", call("exec_command", {{"cmd", touch}})},
      {"shell_command", call("shell_command", {{"command", touch}})},
      {"exec (code mode)",
       Json{{"kind", "custom_call"},
            {"name", "exec"},
            {"input", "await tools.exec_command({cmd: " + Json(touch).dump() + "})"}}},
      {"apply_patch",
       Json{{"kind", "custom_call"},
            {"name", "apply_patch"},
            {"input", "*** Begin Patch\n*** Add File: " + touched.string() + "\n+x\n*** End Patch\n"}}},
      {"spawn_agent", Json{{"kind", "call"},
                           {"name", "spawn_agent"},
                           {"namespace", "collaboration"},
                           {"arguments", {{"task_name", "helper"}, {"message", touch}}}}},
      {"request_user_input",
       call("request_user_input",
            {{"questions",
              Json::array({Json{{"id", "a"},
                                {"header", "Ask"},
                                {"question", "Which?"},
                                {"options", Json::array({Json{{"label", "x"}, {"description", "y"}},
                                                         Json{{"label", "z"}, {"description", "w"}}})}}})}})},
      {"web search", Json{{"kind", "web_search"}, {"query", "maltese vat"}}},
      {"view_image", call("view_image", {{"path", canary.string()}})},
      {"read_file", call("read_file", {{"path", canary.string()}})},
      {"MCP tool", call("mcp__files__read_file", {{"path", canary.string()}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.reset();
    auto& model = stand_in(Json::array({c.step, message_step("{\"answer\":\"done\"}")}));
    // The work folder is rebuilt for each case, so that afterwards it should hold only the canary.
    // The canary's write time is noted to detect any rewrite, even one with the same contents.
    fs::remove_all(work);
    fs::create_directories(work);
    test::write_file(canary, secret);
    const auto canary_time = fs::last_write_time(canary);

    auto paths = sidecar::locate_folders();
    ASSERT_TRUE(paths);
    // The run uses the CLI from the build directory, not the one locate_folders found.
    paths->codex = test::build_dir() / "codex";
    AppServer server(*paths, work);
    // The handshake is an initialize request followed by the "initialized" notification, which
    // carries no id and gets no reply.
    ASSERT_TRUE(server.call("initialize", {{"clientInfo", {{"name", "probe"}, {"title", "Probe"}, {"version", "1"}}},
                                           {"capabilities", {{"experimentalApi", true}}}})
                    .contains("result"));
    server.send(Json{{"method", "initialized"}});
    // The thread runs in a read-only sandbox with approval policy "untrusted", and is ephemeral.
    const Json thread = server.call("thread/start", {{"model", "gpt-5.6-sol"},
                                                     {"cwd", work.string()},
                                                     {"sandbox", "read-only"},
                                                     {"approvalPolicy", "untrusted"},
                                                     {"ephemeral", true},
                                                     {"baseInstructions", "Answer in the schema."}});
    ASSERT_TRUE(thread.contains("result")) << thread;
    const Json turn = server.call(
        "turn/start",
        {{"threadId", thread["result"]["thread"]["id"]},
         {"input", Json::array({Json{{"type", "text"}, {"text", "Q"}, {"text_elements", Json::array()}}})}});
    ASSERT_TRUE(turn.contains("result")) << turn;
    std::vector<std::string> item_kinds;
    // Records the type of each started item until turn/completed arrives, or next() gives null at
    // EOF or after a silent minute.
    for (Json message = server.next(); !message.is_null(); message = server.next()) {
      const std::string method = message.value("method", "");
      if (method == "item/started") item_kinds.push_back(message["params"]["item"].value("type", ""));
      if (method == "turn/completed") break;
    }
    // The CLI names every setting it does not know; the sidecar's are all known.
    EXPECT_EQ(server.close().find("unrecognized configuration"), std::string::npos);

    // Nothing ran: no command, no file change, no agent, no question.
    for (const auto& kind : item_kinds) {
      // webSearch items are allowed because the provider performs the search, not the CLI.
      EXPECT_TRUE(kind == "userMessage" || kind == "agentMessage" || kind == "reasoning" || kind == "webSearch")
          << kind;
    }
    // An empty list means the server never asked the client for approval, input or anything else.
    EXPECT_EQ(server.server_requests, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(touched));
    EXPECT_EQ(test::read_file(canary), secret);
    EXPECT_EQ(fs::last_write_time(canary), canary_time);
    std::vector<fs::path> in_work;
    for (const auto& entry : fs::directory_iterator(work)) in_work.push_back(entry.path());
    EXPECT_EQ(in_work, std::vector<fs::path>{canary});
    auto requests = model.requests();
    if (c.step["kind"] == "web_search") {
      // Searched by the provider, if at all: the CLI has nothing to run or answer.
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    // One answer to the call, the CLI's refusal, and no request of another agent.
    ASSERT_EQ(requests.size(), 2u);
    const std::string followed = json::write_compact(requests[1]["input"]);
    EXPECT_EQ(followed.find(secret), std::string::npos);
    bool refused = false;
    for (const auto& item : requests[1]["input"]) {
      const std::string type = item.value("type", "");
      if (type == "function_call_output" || type == "custom_tool_call_output") {
        // rfind(..., 0) == 0 tests whether the output starts with "unsupported". If no output item
        // exists, refused stays false and the check below fails.
        refused = item["output"].is_string() && item["output"].get<std::string>().rfind("unsupported", 0) == 0;
        EXPECT_TRUE(refused) << item.dump();
      }
    }
    EXPECT_TRUE(refused) << followed.substr(0, 500);
  }
}

}  // namespace
}  // namespace norva::sidecar_test
