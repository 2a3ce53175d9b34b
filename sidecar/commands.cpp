/*
 * Implements the sidecar's sub-commands, selected by dispatch from the first argument and the
 * exact argument count; each command returns its printed text and exit code, and every failure
 * becomes a compact JSON record with exit code 1. The run and capability commands build a OneShot
 * request, send it through a Conversation in a throwaway work folder, and accept the answer only
 * if it is a JSON object. The login command watches the desktop's input and the CLI's error stream
 * together with poll. The customer runtime reads one JSON request per line and answers each with
 * exactly one line, keeping a CustomerRuntime in which prepare must come before exchange for the
 * same invocation id.
 */
#include "sidecar/commands.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <set>

#include "connector_records/connector_records.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "sidecar/customer_turn_mapping.hpp"

namespace norva::sidecar {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kInvocationLimit = 4'194'304;  // the largest invocation the desktop sends
constexpr std::size_t kReplyLimit = 2'097'152;       // the desktop reads no more of a run
// Longest request line the customer runtime reads; a longer line gets one error reply with id 0,
// and then the loop ends.
constexpr std::size_t kControlLineLimit = 4'194'304;
// Bytes of desktop input the login accepts before treating it as a cancellation; any line feed
// cancels sooner.
constexpr std::size_t kLoginInputLimit = 4096;
constexpr auto kStatusLimit = 30s;       // the desktop waits 40 s
constexpr auto kLogoutLimit = 35s;       // 45 s
constexpr auto kCapabilityLimit = 100s;  // 120 s
constexpr auto kLoginLimit = 600s;       // 615 s
constexpr auto kPrepareLimit = 150s;     // 180 s

// Reported as sdk_version in capability receipts.
const char* const kSdkVersion = "norva-codex-sidecar 0.1.37";

// Unlike failure_text, this output ends with a line feed.
Outcome ready() { return Outcome{0, "{\"status\":\"ready\"}\n"}; }

// Case-sensitive substring test on CLI error text, used by logout and login to tell a keyring
// problem from other sign-in failures.
bool mentions_keyring(const std::string& text) {
  return text.find("keyring") != std::string::npos || text.find("secure storage") != std::string::npos ||
         text.find("secret service") != std::string::npos;
}

// Returns a copy. It gives nullopt only when the value is not an object or the key is absent; a
// member that is present with a null value comes back as a Json null.
std::optional<Json> json_member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  return object[key];
}

std::string unix_ms_now() {
  // If the clock gives no value, the stamp becomes "unix-ms:0" instead of failing the receipt.
  auto ms = clock::unix_millis_now();
  return "unix-ms:" + std::to_string(ms.value_or(0));
}

// A CLI answer that must be a JSON object, within the reply limit.
Result<Json> answer_object(const std::string& text) {
  // Malformed text, arrays, strings and numbers all map to the same error code.
  auto value = json::read_strict(text);
  if (!value || !value->is_object()) return fail("connector_provider_response_invalid");
  return std::move(*value);
}

// Everything one isolated structured request needs; an empty effort leaves the turn's effort
// unset.
struct OneShot {
  std::string model;
  std::optional<std::string> effort;
  std::string instructions;
  std::string prompt;
  Json schema;
  Clock::time_point deadline;
};

// One structured request in a fresh, empty working folder that is removed afterwards.
Result<TurnAnswer> one_shot(const EnginePaths& paths, const OneShot& request) {
  auto folder = WorkFolder::create(paths.work_root);
  if (!folder) return std::unexpected(folder.error());
  // The lambda keeps the conversation's lifetime inside the folder's, so the folder is removed on
  // every path, whether the turn succeeded or not.
  Result<TurnAnswer> result = [&]() -> Result<TurnAnswer> {
    auto conversation =
        Conversation::open(paths, folder->path(), request.model, request.instructions, request.deadline);
    if (!conversation) return std::unexpected(conversation.error());
    auto answer = conversation->run_turn(
        TurnRequest{request.model, request.effort, request.prompt, request.schema, request.deadline});
    // Closed whether or not the turn succeeded, and before its working folder is removed.
    conversation->close();
    return answer;
  }();
  const bool cleaned = folder->remove();
  if (!result) {
    Failure f = result.error();
    // A cleanup failure is flagged on the turn's own error and does not replace it.
    if (!cleaned) f.filesystem_cleanup_failed = true;
    return std::unexpected(f);
  }
  // A good answer is discarded when its folder stays behind, and the result reports a cleanup
  // failure instead.
  if (!cleaned) return std::unexpected(Failure{"connector_codex_home_unavailable", std::nullopt, std::nullopt, true});
  return result;
}

}  // namespace

// Goes through connectors::SidecarFailure; each optional member is written only when it holds a
// value, so a bare code gives just {"error_code":...}.
std::string failure_text(const Failure& failure) {
  connectors::SidecarFailure record{failure.error_code, failure.event_type, failure.tool_action_count,
                                    failure.filesystem_cleanup_failed};
  Json object = Json::object();
  object["error_code"] = record.error_code;
  if (record.event_type) object["event_type"] = *record.event_type;
  if (record.tool_action_count) object["tool_action_count"] = *record.tool_action_count;
  if (record.filesystem_cleanup_failed) object["filesystem_cleanup_failed"] = *record.filesystem_cleanup_failed;
  return json::write_compact(object);
}

// Exit code 1, with the failure record as the whole output.
Outcome failed(const Failure& failure) { return Outcome{1, failure_text(failure)}; }

Outcome status_command() {
  auto paths = locate_engine();
  if (!paths) return failed(paths.error());
  auto outcome = run_cli(*paths, {"login", "status"}, Clock::now() + kStatusLimit);
  // Any failure of run_cli itself is reported as a timeout; a signed-in status prints nothing and
  // exits 0.
  if (!outcome) return failed({"connector_sidecar_timeout"});
  if (outcome->exit_code != 0) return failed({"connector_codex_not_authenticated"});
  return Outcome{0, {}};
}

Outcome logout_command() {
  auto paths = locate_engine();
  if (!paths) return failed(paths.error());
  // One deadline covers both the logout and the status check that follows, so together they stay
  // within kLogoutLimit.
  const auto deadline = Clock::now() + kLogoutLimit;
  auto outcome = run_cli(*paths, {"logout"}, deadline);
  if (!outcome) return failed({"connector_auth_timeout"});
  if (outcome->exit_code != 0) {
    return failed(
        {mentions_keyring(outcome->error_text) ? "connector_codex_keyring_unavailable" : "connector_auth_failed"});
  }
  // Signed out only when the CLI no longer finds any sign-in.
  auto status = run_cli(*paths, {"login", "status"}, deadline);
  if (!status) return failed({"connector_auth_timeout"});
  // The test is inverted here: status exit 0 means a sign-in is still present, so the logout
  // counts as failed.
  if (status->exit_code == 0) return failed({"connector_auth_failed"});
  return Outcome{0, {}};
}

Outcome home_prepare_command() {
  auto paths = locate_folders();
  if (!paths) return failed(paths.error());
  std::error_code ec;
  // If the folder already exists, create_directory leaves it as it is and reports no error.
  std::filesystem::create_directory(paths->customer_home, ec);
  auto again = locate_folders();  // narrows modes and refuses links on the way
  // The error from create_directory is tested first, because the later calls reuse ec and
  // overwrite it.
  if (ec || !again || std::filesystem::is_symlink(paths->customer_home, ec) ||
      !std::filesystem::is_directory(paths->customer_home, ec)) {
    return failed({"connector_codex_home_unavailable"});
  }
  // Replaces the mode with owner read, write and execute only (0700), whatever it was before.
  std::filesystem::permissions(paths->customer_home, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return failed({"connector_codex_home_unavailable"});
  return ready();
}

Outcome home_clear_command() {
  auto paths = locate_folders();
  if (!paths) return failed(paths.error());
  std::error_code ec;
  // Removing a path that does not exist is not an error.
  std::filesystem::remove_all(paths->customer_home, ec);
  // symlink_status makes a dangling link left behind still count as existing; any leftover is
  // reported with the cleanup flag set.
  if (ec || std::filesystem::exists(std::filesystem::symlink_status(paths->customer_home, ec))) {
    return failed({"connector_codex_home_unavailable", std::nullopt, std::nullopt, true});
  }
  return ready();
}

Outcome run_command(int input_fd) {
  auto input = files::read_bounded(input_fd, kInvocationLimit);
  if (!input) {
    // Only an oversized input gets its own code; every other read error counts as invalid input.
    return failed({input.error() == files::FileError::too_large ? "connector_task_too_large"
                                                                : "connector_sidecar_input_invalid"});
  }
  auto value = json::read_strict(*input);
  if (!value) return failed({"connector_sidecar_input_invalid"});
  auto invocation = connectors::read_connector_invocation(*value);
  // The timeout must lie in (0, 600]. It is written as negated comparisons so that NaN fails both
  // and is rejected.
  if (!invocation || !invocation->task.response_schema.is_object() || !(invocation->timeout_seconds > 0.0) ||
      !(invocation->timeout_seconds <= 600.0)) {
    return failed({"connector_sidecar_input_invalid"});
  }
  const auto& task = invocation->task;
  auto tools = task.decoding_parameters.find("tools");
  // The "tools" parameter must be present and exactly the JSON string "disabled"; if it is
  // missing, tools count as not disabled.
  if (tools == task.decoding_parameters.end() || tools->second != Json("disabled")) {
    return failed({"connector_tools_not_disabled"});
  }
  auto paths = locate_engine();
  if (!paths) return failed(paths.error());

  OneShot request;
  request.model = invocation->required_model_revision;
  // The reasoning effort is passed on only when it is a string; any other value leaves it unset.
  if (auto effort = task.decoding_parameters.find("reasoning_effort");
      effort != task.decoding_parameters.end() && effort->second.is_string()) {
    request.effort = effort->second.get<std::string>();
  }
  request.instructions = task.system_contract;
  // Sorted keys make the same payload always produce the same prompt text.
  request.prompt = "Task input (JSON):\n" + json::write_compact_sorted(task.payload);
  // Each feedback line becomes a bullet: feedback ["a","b"] adds the header, then "\n- a\n- b".
  if (task.repair_feedback && !task.repair_feedback->empty()) {
    request.prompt += "\n\nYour previous answer did not match the response schema:";
    for (const auto& line : *task.repair_feedback) request.prompt += "\n- " + line;
  }
  request.schema = task.response_schema;
  // Fractional seconds are kept; for example, 12.5 becomes a 12.5 s deadline in Clock's own units.
  request.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(invocation->timeout_seconds));
  auto answer = one_shot(*paths, request);
  if (!answer) return failed(answer.error());
  auto content = answer_object(answer->text);
  if (!content) return failed(content.error());
  connectors::ProviderReply reply;
  reply.content = std::move(*content);
  reply.input_tokens = answer->input_tokens;
  reply.output_tokens = answer->output_tokens;
  auto text = connectors::write_provider_reply(reply);
  if (!text) return failed({"connector_provider_response_invalid"});
  // The size is checked on the serialized reply, which is exactly what gets printed.
  if (text->size() > kReplyLimit) return failed({"connector_response_too_large"});
  return Outcome{0, std::move(*text)};
}

Outcome capability_command(const std::string& model) {
  // The model name must be 1 to 200 bytes.
  if (model.empty() || model.size() > 200) return failed({"connector_sidecar_input_invalid"});
  auto paths = locate_engine();
  if (!paths) return failed(paths.error());
  const auto deadline = Clock::now() + kCapabilityLimit;
  const std::string started_at = unix_ms_now();
  auto version = run_cli(*paths, {"--version"}, deadline);
  // A CLI that cannot report its version fails the whole check before any model request is made.
  if (!version || version->exit_code != 0) return failed({"connector_official_runtime_unavailable"});
  std::string codex_version = version->output_text;
  // Trailing CR and LF are stripped, so "x\r\n" is recorded as "x".
  while (!codex_version.empty() && (codex_version.back() == '\n' || codex_version.back() == '\r'))
    codex_version.pop_back();

  OneShot request;
  request.model = model;
  request.effort = "low";
  request.instructions = "You confirm that you can answer in a strict JSON schema. Do not use any tool.";
  request.prompt = "Answer with the JSON object {\"capability\":\"confirmed\"}.";
  // Admits only the object {"capability":"confirmed"}, with no other members.
  request.schema = Json{{"type", "object"},
                        {"additionalProperties", false},
                        {"required", Json::array({"capability"})},
                        {"properties", {{"capability", {{"type", "string"}, {"enum", Json::array({"confirmed"})}}}}}};
  request.deadline = deadline;
  // What was asked of the model, so that a receipt names its request exactly.
  const std::string contract = json::write_compact_sorted(Json{{"effort", *request.effort},
                                                               {"instructions", request.instructions},
                                                               {"model", model},
                                                               {"output_schema", request.schema},
                                                               {"prompt", request.prompt}});
  auto answer = one_shot(*paths, request);
  if (!answer) return failed(answer.error());
  auto content = answer_object(answer->text);
  if (!content) return failed(content.error());
  // Exact equality with the one allowed object.
  if (*content != Json{{"capability", "confirmed"}}) return failed({"connector_provider_response_invalid"});
  Json report = Json::object();
  report["schema_version"] = "norva-codex-capability-receipt-v1";
  report["requested_model_identifier"] = model;
  report["provider_reported_model_identifier"] = nullptr;
  report["input_tokens"] = answer->input_tokens;
  report["output_tokens"] = answer->output_tokens;
  // Fixed at 0, because the request asks the model to use no tool.
  report["tool_action_count"] = 0;
  report["outcome"] = "passed";
  report["sdk_version"] = kSdkVersion;
  report["codex_version"] = codex_version;
  // Taken before the version call, so the receipt's time window covers the whole check.
  report["started_at"] = started_at;
  report["completed_at"] = unix_ms_now();
  // Digest of the sorted contract text, tying the receipt to this exact request.
  report["request_contract_sha256"] = digest::sha256_hex(contract);
  return Outcome{0, json::write_compact(report) + "\n"};
}

Outcome login_command(int input_fd, int output_fd) {
  auto paths = locate_engine();
  if (!paths) return failed(paths.error());
  EngineCommand command;
  command.program = paths->codex;
  command.args = engine_settings();
  command.args.push_back("login");
  command.environment = engine_environment(*paths);
  // The CLI runs inside its own home folder, with both output streams piped back to this process.
  command.working_directory = paths->codex_home;
  command.pipe_stdout = true;
  command.pipe_stderr = true;
  auto child = EngineChild::start(command);
  if (!child) return failed({"connector_official_runtime_unavailable"});

  const auto deadline = Clock::now() + kLoginLimit;
  std::string control, error_text, pending;
  bool url_sent = false;
  // Slot 0 is the desktop's input, slot 1 the CLI's standard error and slot 2 its standard output.
  std::array<pollfd, 3> fds{pollfd{input_fd, POLLIN, 0}, pollfd{child->stderr_fd().get(), POLLIN, 0},
                            pollfd{child->stdout_fd().get(), POLLIN, 0}};
  // The number of CLI streams still open; the loop ends only after both have reached end of file
  // or an error.
  int engine_open = 2;
  while (engine_open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failed({"connector_auth_timeout"});
    // Waits at most 1 s at a time, so the deadline is checked again even when nothing arrives.
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return failed({"connector_auth_failed"});
    // An interrupted poll or a quiet second just loops back to the deadline check.
    if (r <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Finished streams are set to fd -1, which poll ignores and this test skips.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      // An interrupted read is retried on the next poll.
      if (n < 0 && errno == EINTR) continue;
      if (i == 0) {
        // The desktop's line "cancel", or the end of its input, stops the sign-in.
        if (n <= 0) return failed({"connector_auth_cancelled"});
        control.append(chunk, static_cast<std::size_t>(n));
        // Any line feed cancels, whatever the line says; so does input that grows past
        // kLoginInputLimit without one.
        if (control.find('\n') != std::string::npos || control.size() > kLoginInputLimit) {
          return failed({"connector_auth_cancelled"});
        }
        continue;
      }
      // End of file or a read error closes that CLI stream for good.
      if (n <= 0) {
        fds[i].fd = -1;
        --engine_open;
        continue;
      }
      if (i == 2) continue;  // the CLI's standard output carries nothing we need
      // Whole chunks are kept while the text is under 64 KiB, so it can overshoot by up to one
      // chunk; it serves only the keyring check.
      if (error_text.size() < 65536) error_text.append(chunk, static_cast<std::size_t>(n));
      pending.append(chunk, static_cast<std::size_t>(n));
      // Only complete lines are examined; a partial line waits in pending for the rest of its
      // bytes.
      for (auto pos = pending.find('\n'); pos != std::string::npos; pos = pending.find('\n')) {
        std::string line = pending.substr(0, pos);
        pending.erase(0, pos + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!url_sent && line.rfind("https://", 0) == 0) {
          url_sent = true;
          write_all(output_fd, json::write_compact(Json{{"authorization_url", line}}) + "\n");
        }
      }
      // A line with no feed that grows past 64 KiB is dropped, so pending stays bounded.
      if (pending.size() > 65536) pending.clear();
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Waits only for the time left, and never for a negative time.
  auto code = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!code) return failed({"connector_auth_timeout"});
  if (*code != 0) {
    return failed({mentions_keyring(error_text) ? "connector_codex_keyring_unavailable" : "connector_auth_failed"});
  }
  // The CLI can report success without having stored anything: only its status counts.
  auto status = run_cli(*paths, {"login", "status"}, Clock::now() + kStatusLimit);
  if (!status) return failed({"connector_auth_timeout"});
  if (status->exit_code != 0) return failed({"connector_codex_not_authenticated"});
  return Outcome{0, {}};
}

namespace {

// One customer conversation: the CLI thread and how much of the Responses-style
// conversation it has already seen.
class CustomerRuntime {
 public:
  explicit CustomerRuntime(EnginePaths paths) : paths_(std::move(paths)) {}
  // Ending on destruction ensures the conversation is closed and its folder removed even if end
  // was never called.
  ~CustomerRuntime() { end(); }

  Json handle(const Json& request);
  bool closing() const { return closing_; }
  // After a request that went wrong in a way the sidecar did not foresee, nothing of
  // the conversation is trusted any more: later turns are refused until the desktop
  // ends the session.
  void abandon() {
    failed_ = true;
    end();
  }
  void end() {
    // end can be called more than once: after the first call both optionals are empty, so later
    // calls do nothing.
    if (conversation_) conversation_->close();
    conversation_.reset();
    if (folder_) folder_->remove();
    folder_.reset();
  }

 private:
  Result<Json> prepare(const Json& turn);
  Result<Json> exchange(const Json& turn);

  EnginePaths paths_;
  // The customer conversation's working folder, created under customer_home by the first prepare.
  std::optional<WorkFolder> folder_;
  std::optional<Conversation> conversation_;
  // Invocation ids that passed prepare; an exchange is refused for any id not in this set.
  std::set<std::string> prepared_;
  // How many items of the conversation, input and output together, the CLI thread already holds.
  std::size_t seen_items_ = 0;
  // Once set, prepare and exchange refuse every later turn.
  bool failed_ = false;
  bool closing_ = false;
};

// Points into the request's JSON, so a view is valid only while the turn it was read from is
// alive.
struct TurnView {
  std::string invocation_id;
  std::string model;
  std::string instructions;
  const Json* input = nullptr;
  const Json* tools = nullptr;
  const Json* schema = nullptr;
  std::optional<std::string> effort;
  double timeout_seconds = 0;
};

Result<TurnView> view_turn(const Json& turn) {
  auto bad = [] { return fail("connector_codex_control_invalid"); };
  if (!turn.is_object()) return bad();
  TurnView v;
  auto id = json_member(turn, "invocation_id");
  auto model = json_member(turn, "requested_model_identifier");
  auto timeout = json_member(turn, "timeout_seconds");
  // The id and model must be strings and the timeout a number; anything else is control_invalid.
  if (!id || !id->is_string() || !model || !model->is_string() || !timeout || !timeout->is_number()) return bad();
  v.invocation_id = id->get<std::string>();
  v.model = model->get<std::string>();
  v.timeout_seconds = timeout->get<double>();
  // Rejects NaN, infinity, zero, negative values and anything over 600 seconds.
  if (!std::isfinite(v.timeout_seconds) || v.timeout_seconds <= 0 || v.timeout_seconds > 600) return bad();
  if (!turn.contains("body") || !turn["body"].is_object()) return bad();
  const Json& body = turn["body"];
  if (!body.contains("instructions") || !body["instructions"].is_string()) return bad();
  v.instructions = body["instructions"].get<std::string>();
  // The input must be a non-empty array.
  if (!body.contains("input") || !body["input"].is_array() || body["input"].empty()) return bad();
  v.input = &body["input"];
  // A tools member that is not an array is ignored, not rejected.
  if (body.contains("tools") && body["tools"].is_array()) v.tools = &body["tools"];
  // The schema at body.text.format.schema is required and must be an object.
  if (!body.contains("text") || !body["text"].is_object() || !body["text"].contains("format") ||
      !body["text"]["format"].is_object() || !body["text"]["format"].contains("schema") ||
      !body["text"]["format"]["schema"].is_object()) {
    return bad();
  }
  v.schema = &body["text"]["format"]["schema"];
  if (body.contains("reasoning") && body["reasoning"].is_object() && body["reasoning"].contains("effort") &&
      body["reasoning"]["effort"].is_string()) {
    v.effort = body["reasoning"]["effort"].get<std::string>();
  }
  return v;
}

Result<Json> CustomerRuntime::prepare(const Json& turn) {
  auto v = view_turn(turn);
  if (!v) return std::unexpected(v.error());
  // The turn is validated before failed_ is checked, so a malformed turn still reports
  // control_invalid after the runtime has failed.
  if (failed_) return fail("connector_codex_control_closed");
  // Only the first prepare opens the conversation; its model and instructions are then fixed, and
  // later prepares only record their id.
  if (!conversation_) {
    // A conversation starts from exactly one input item; a longer one cannot be
    // taken up again by a new process.
    if (v->input->size() != 1) return fail("connector_codex_resume_unavailable");
    // Reuses the home-prepare command, so the customer home exists with owner-only mode before the
    // folder is made inside it.
    auto home = home_prepare_command();
    if (home.exit_code != 0) return fail("connector_codex_home_unavailable");
    auto folder = WorkFolder::create(paths_.customer_home);
    if (!folder) return std::unexpected(folder.error());
    folder_.emplace(std::move(*folder));
    auto conversation =
        Conversation::open(paths_, folder_->path(), v->model, v->instructions, Clock::now() + kPrepareLimit);
    if (!conversation) {
      // Marks the runtime failed, but folder_ stays set until end removes it.
      failed_ = true;
      return std::unexpected(conversation.error());
    }
    conversation_.emplace(std::move(*conversation));
  }
  // Re-preparing an id already in the set changes nothing.
  prepared_.insert(v->invocation_id);
  return Json(nullptr);
}

Result<Json> CustomerRuntime::exchange(const Json& turn) {
  auto v = view_turn(turn);
  if (!v) return std::unexpected(v.error());
  // Every exchange needs a prior prepare with the same invocation id.
  if (!prepared_.contains(v->invocation_id)) return fail("connector_codex_invocation_not_prepared");
  if (failed_ || !conversation_ || conversation_->broken()) return fail("connector_codex_control_closed");
  // The new turn repeats the conversation so far and adds to it; only the added
  // items go to the CLI, whose thread already holds the rest.
  if (v->input->size() <= seen_items_) return fail("connector_codex_resume_unavailable");
  // Tools count only when they form a non-empty array.
  const bool with_tools = v->tools && !v->tools->empty();
  std::string text = render_input_items(*v->input, seen_items_);
  if (with_tools) text = describe_tools(*v->tools) + "\n\n" + text;
  TurnRequest request;
  request.model = v->model;
  request.effort = v->effort;
  request.text = std::move(text);
  // When tools are offered, the caller's schema is wrapped in the final_answer and function_calls
  // envelope.
  request.output_schema = answer_schema(*v->schema, v->tools ? *v->tools : Json::array());
  request.deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(v->timeout_seconds));
  auto answer = conversation_->run_turn(request);
  if (!answer) {
    // Only a conversation marked broken disables the runtime; other failures leave later turns
    // possible.
    if (conversation_->broken()) failed_ = true;
    return std::unexpected(answer.error());
  }
  auto output = output_items(answer->text, with_tools);
  // When the answer cannot be mapped, seen_items_ is not advanced, so the same turn can be sent
  // again.
  if (!output) return std::unexpected(output.error());
  // Counts the output items too, which the desktop repeats in its next input. For example, 5
  // inputs and 2 outputs give 7, so the next turn needs at least 8 items.
  seen_items_ = v->input->size() + output->size();
  connectors::ProviderReply reply;
  reply.content = responses_content(std::move(*output), answer->input_tokens, answer->output_tokens);
  reply.input_tokens = answer->input_tokens;
  reply.output_tokens = answer->output_tokens;
  // The size limit is applied to the serialized content, not to the whole reply object.
  if (json::write_compact(reply.content).size() > kReplyLimit) return fail("connector_response_too_large");
  return connectors::provider_reply_to_ordered_object(reply);
}

// The id a reply answers: the request's own when it is a valid one, else 0.
Json reply_id(const Json& request) {
  if (request.is_object() && request.contains("id")) {
    auto n = json::as_u64(request["id"]);
    // Ids outside 1 through 9,007,199,254,740,991, or not readable as an unsigned integer, become
    // 0.
    if (n && *n >= 1 && *n <= 9'007'199'254'740'991ULL) return *n;
  }
  return 0;
}

Json CustomerRuntime::handle(const Json& request) {
  const Json id = reply_id(request);
  auto reply = [&](Result<Json> result) {
    if (result) return Json{{"id", id}, {"result", std::move(*result)}};
    return Json{{"id", id}, {"error_code", result.error().error_code}};
  };
  // An id of 0 means a missing or invalid id; the error reply then carries id 0.
  if (id == 0 || !request.contains("method") || !request["method"].is_string()) {
    return reply(fail("connector_codex_control_invalid"));
  }
  const std::string method = request["method"].get<std::string>();
  // close is accepted only without a turn; a close that has a turn falls through to
  // control_invalid. The loop stops after writing this reply.
  if (method == "close" && !request.contains("turn")) {
    closing_ = true;
    return reply(Json(nullptr));
  }
  if (!request.contains("turn")) return reply(fail("connector_codex_control_invalid"));
  if (method == "prepare") return reply(prepare(request["turn"]));
  if (method == "exchange") return reply(exchange(request["turn"]));
  return reply(fail("connector_codex_control_invalid"));
}

}  // namespace

Outcome customer_runtime_command(int input_fd, int output_fd) {
  auto paths = locate_engine();
  // Without an engine the runtime is still built, but every parsed request is answered with the
  // locate error.
  CustomerRuntime runtime(paths ? *paths : EnginePaths{});
  LineReader reader(input_fd, kControlLineLimit);
  for (;;) {
    // A deadline a year ahead, so the reader in effect waits until a line arrives or the input
    // ends.
    auto line = reader.next(Clock::now() + std::chrono::hours(24 * 365));
    if (!line) {
      // Only an overlong line gets an error reply; the end of input or another read error ends the
      // loop silently.
      if (line.error() == LineError::too_long) {
        write_all(output_fd,
                  json::write_compact(Json{{"id", 0}, {"error_code", "connector_codex_control_invalid"}}) + "\n");
      }
      break;
    }
    // Exactly one reply line per request, whatever happens while it is handled.
    Json response;
    auto request = json::read_strict(*line);
    // A request that cannot be parsed has no usable id, so its reply uses 0.
    const Json id = request ? reply_id(*request) : Json(0);
    if (!request) {
      response = Json{{"id", 0}, {"error_code", "connector_codex_control_invalid"}};
    } else if (!paths) {
      response = Json{{"id", id}, {"error_code", paths.error().error_code}};
    } else {
      try {
        response = runtime.handle(*request);
      } catch (const std::exception&) {
        runtime.abandon();
        response = Json{{"id", id}, {"error_code", "connector_sidecar_failed"}};
      }
    }
    write_all(output_fd, json::write_compact(response) + "\n");
    if (runtime.closing()) break;
  }
  // Closes and removes the conversation on every way out of the loop.
  runtime.end();
  // Always exits 0; errors have already gone out as reply lines.
  return Outcome{0, {}};
}

Outcome dispatch(const std::vector<std::string>& args, int input_fd, int output_fd) {
  const std::string sub = args.empty() ? std::string() : args[0];
  static const std::set<std::string> kKnown = {"status", "login", "logout", "customer-home-prepare",
                                               "customer-home-clear", "run", "capability", "customer-runtime"};
  if (kKnown.contains(sub)) {
    // What runs the desktop ended at their deadline left behind.
    if (auto paths = locate_folders()) remove_leftovers(*paths);
  }
  // Each sub-command needs an exact argument count; only capability takes one extra argument, the
  // model.
  if (sub == "status" && args.size() == 1) return status_command();
  if (sub == "login" && args.size() == 1) return login_command(input_fd, output_fd);
  if (sub == "logout" && args.size() == 1) return logout_command();
  if (sub == "customer-home-prepare" && args.size() == 1) return home_prepare_command();
  if (sub == "customer-home-clear" && args.size() == 1) return home_clear_command();
  if (sub == "run" && args.size() == 1) return run_command(input_fd);
  if (sub == "capability" && args.size() == 2) return capability_command(args[1]);
  if (sub == "customer-runtime" && args.size() == 1) return customer_runtime_command(input_fd, output_fd);
  return failed({"connector_sidecar_command_unknown"});
}

}  // namespace norva::sidecar
