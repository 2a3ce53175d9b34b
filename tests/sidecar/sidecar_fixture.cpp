#include "sidecar_fixture.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace norva::sidecar_test {

// Any numeric /proc entry whose raw, NUL-separated environment contains the marker anywhere
// counts, so a folder path also matches paths below it. An environ file that cannot be read gives
// empty text and never matches. Passing an error code makes a failing /proc listing give an empty
// result instead of throwing.
std::vector<int> processes_naming(const std::string& marker) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Skips entries such as "self" or "sys", leaving only process ids.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Rescans every 100 ms and returns as soon as none are left, or at the deadline with those still
// present; a zero wait means a single scan.
std::vector<int> processes_left(const std::string& marker, const std::vector<int>& except, std::chrono::seconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<int> left;
    for (int pid : processes_naming(marker)) {
      if (std::find(except.begin(), except.end(), pid) == except.end()) left.push_back(pid);
    }
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

StandIn::StandIn(const fs::path& dir, const Json& script) {
  log_dir_ = dir / "stand-in-log";
  // The log folder must exist before the server starts, since requests() numbers its files from
  // request-0.
  fs::remove_all(log_dir_);  // the requests of an earlier stand-in are not this one's
  fs::create_directories(log_dir_);
  const fs::path script_file = dir / "stand-in-script.json";
  test::write_file(script_file, json::write_compact(script));
  process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {(test::source_dir() / "tests" / "sidecar" / "stand_in_responses.py").string(), script_file.string(),
                  log_dir_.string()};
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  options.stdin_mode = process::Stdio::pipe;
  options.stdout_mode = process::Stdio::pipe;
  auto child = process::spawn(options);
  if (!child) throw std::runtime_error("the stand-in server did not start");
  child_ = std::move(*child);
  to_server_ = child_.take_stdin();
  // Only the first line is read; this descriptor closes when the constructor returns.
  files::UniqueFd out = child_.take_stdout();
  std::string line;
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  // atoi gives 0 for an empty or non-numeric line, for example when the server exits before
  // printing, and that case throws below.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the stand-in server gave no port");
}

StandIn::~StandIn() {
  to_server_.reset();  // the server ends when its input closes
  // Gives the server up to 5 seconds to exit on end of input, then kills it.
  if (!child_.wait_for(std::chrono::seconds(5))) child_.kill();
}

// Stops at the first missing number, so the files must run request-0, request-1, and so on without
// a gap; each entry is the "body" field of its file.
std::vector<Json> StandIn::requests() const {
  std::vector<Json> out;
  for (int n = 0;; ++n) {
    fs::path file = log_dir_ / ("request-" + std::to_string(n) + ".json");
    if (!fs::exists(file)) break;
    out.push_back(Json::parse(test::read_file(file))["body"]);
  }
  return out;
}

// Both retry counts are zero, so the CLI does not repeat a failed model request.
void StandIn::serve_codex_home(const fs::path& codex_home) const {
  test::write_file(codex_home / "config.toml",
                   "model_provider = \"stand_in\"\n"
                   "[model_providers.stand_in]\n"
                   "name = \"Stand-in\"\n"
                   "base_url = \"http://127.0.0.1:" +
                       std::to_string(port_) +
                       "/v1\"\n"
                       "wire_api = \"responses\"\n"
                       "request_max_retries = 0\n"
                       "stream_max_retries = 0\n");
}

Session::Session(const fs::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  process::SpawnOptions options;
  options.program = program;
  options.args = args;
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  options.environment = entries;
  options.stdin_mode = process::Stdio::pipe;
  options.stdout_mode = process::Stdio::pipe;
  auto child = process::spawn(options);
  if (!child) throw std::runtime_error("the sidecar did not start");
  child_ = std::move(*child);
  in_ = child_.take_stdin();
  out_ = child_.take_stdout();
}

// Repeats the write until every byte, including the added line feed, has gone out, since a write
// may take only part of the buffer.
void Session::send_line(const std::string& line) {
  std::string bytes = line + "\n";
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(in_.get(), rest.data(), rest.size());
    if (n <= 0) throw std::runtime_error("the sidecar stopped reading");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A complete line already in buffer_ is returned before anything more is read. End of output or a
// read error gives none, and any partial line stays in buffer_ for rest_of_output.
std::optional<Json> Session::reply(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 1);
      auto value = json::read_strict(line);
      // A line that is not JSON comes back as a JSON string holding the line, so an assertion
      // failure shows what arrived.
      if (!value) return Json("<not json: " + line + ">");
      return *value;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_.get(), POLLIN, 0};
    // A poll timeout or interruption loops back, and the deadline check above then ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads until end of output or the deadline, then hands over everything buffered, including lines
// reply has not taken, and leaves buffer_ empty.
std::string Session::rest_of_output(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

// The answer is simply the next output line; its id is not compared with the one sent.
Json Session::request(std::uint64_t id, const std::string& method, const Json& turn, std::chrono::seconds limit) {
  send_line(json::write_compact_sorted(Json{{"id", id}, {"method", method}, {"turn", turn}}));
  auto r = reply(limit);
  return r ? *r : Json("<no reply>");
}

// Closing standard input first is what tells the sidecar to end; none means it was still running
// at the limit.
std::optional<process::ExitStatus> Session::finish(std::chrono::seconds limit) {
  in_.reset();
  return child_.wait_for(limit);
}

void SidecarTest::TearDown() {
  stand_in_.reset();
  EXPECT_EQ(processes_naming(dir_.path().string()), std::vector<int>{}) << "a process outlived its test";
}

fs::path SidecarTest::sidecar() { return test::build_dir() / "norva-codex-sidecar"; }

// Setting HOME and XDG_DATA_HOME to the private folder is what makes these children findable by
// processes_naming. The bus and runtime-directory variables are passed on only when this process
// has them.
std::map<std::string, std::string> SidecarTest::environment() const {
  std::map<std::string, std::string> env{
      {"HOME", dir_.path().string()}, {"XDG_DATA_HOME", data().string()}, {"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

test::ProcessResult SidecarTest::run(const std::vector<std::string>& args, const std::string& input,
                                     std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv{sidecar().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, test::ProcessOptions{environment(), input, timeout});
}

StandIn& SidecarTest::stand_in(const Json& script) {
  auto prepared = run({"customer-home-prepare"});
  if (prepared.exit_code != 0) throw std::runtime_error("the private folders were not made");
  stand_in_.emplace(dir_.path(), script);
  stand_in_->serve_codex_home(codex_home());
  return *stand_in_;
}

test::ProcessResult SidecarTest::sign_in(const std::string& bus) const {
  if (run({"customer-home-prepare"}).exit_code != 0) throw std::runtime_error("the private folders were not made");
  // Stored with the sidecar's own setting: the keyring only.
  std::vector<std::string> argv{(test::build_dir() / "codex").string(), "-c", "cli_auth_credentials_store=\"keyring\"",
                                "login", "--with-api-key"};
  auto env = environment();
  // The CLI uses the private home, and the given bus replaces any that environment() passed on.
  env["CODEX_HOME"] = codex_home().string();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  // The API key is given on standard input, as "--with-api-key" reads it.
  return test::run_process(argv, test::ProcessOptions{env, "sk-test-0123456789abcdef\n", std::chrono::seconds(30)});
}

// Closing the host before the base check gives it and its children time to end, so they are not
// reported as leaked.
void HostTest::TearDown() {
  // End of input is the window closing: the host ends its Codex runtime and exits.
  if (host_) host_->close();
  host_.reset();
  SidecarTest::TearDown();
}

test::HostProcess& HostTest::host() {
  if (!host_) {
    // The sidecar takes HOME from the host; the CLI must not look into the real one.
    test::ScopedEnv home("HOME", dir_.path().string());
    // The host is made only here, while HOME points at the private folder.
    host_.emplace(host_program_, dir_.path(), keyring_);
  }
  return *host_;
}

// Ids start at 1 and rise by one with each call. The reply is matched by id and the id is removed,
// so tests compare only the payload. A missing reply becomes a string that names the command.
Json HostTest::call(const std::string& cmd, const Json& args, std::chrono::seconds limit) {
  const int id = ++next_id_;
  host().send(id, cmd, args);
  auto reply = host().reply(id, limit);
  if (!reply) return Json("<no reply to " + cmd + ">");
  reply->erase("id");
  return *reply;
}

std::vector<int> HostTest::processes_besides_host(std::chrono::seconds wait) {
  std::vector<int> except;
  // The host is excluded, since it runs with HOME set to the private folder and would always
  // match.
  if (host_) except.push_back(host_->pid());
  return processes_left(dir_.path().string(), except, wait);
}

// timeout_seconds and the idempotency key appear both inside the task and at the top level, with
// the same values.
Json sample_invocation(double timeout_seconds) {
  Json schema = {{"type", "object"},
                 {"properties", {{"answer", {{"type", "string"}}}}},
                 {"required", Json::array({"answer"})},
                 {"additionalProperties", false}};
  Json task = {
      {"system_contract", "Answer the question in the schema."},
      {"payload", {{"question", "What is the standard VAT rate in Malta?"}}},
      {"response_schema_name", "answer"},
      {"response_schema", schema},
      {"max_output_tokens", 512},
      {"timeout_seconds", timeout_seconds},
      {"decoding_parameters", {{"tools", "disabled"}, {"reasoning_effort", "low"}, {"prompt_cache_mode", "disabled"}}},
      {"repair_feedback", nullptr},
      {"idempotency_key", "idem-0001-abcdef"}};
  return Json{{"task", task},
              {"requiredModelRevision", "gpt-5.6-sol"},
              {"providerIdempotencyKey", "idem-0001-abcdef"},
              {"timeoutSeconds", timeout_seconds},
              {"maxOutputTokens", 512},
              {"protocolVersion", "v3"},
              {"safetyIdentifier", std::string(64, 'a')}};
}

// Token counts default to 120 input and 7 output.
Json message_step(const std::string& text, int input_tokens, int output_tokens) {
  return Json{{"kind", "message"}, {"text", text}, {"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
}

}  // namespace norva::sidecar_test
