/*
 * Runs the built norva-command-host program as a child process, feeds it newline-separated JSON
 * requests on standard input and checks the JSON reply lines on standard output. Each run points
 * XDG_DATA_HOME, XDG_CONFIG_HOME and HOME into a fresh temporary folder, so no test touches the
 * real user folders. The cases cover malformed and unknown requests, pipelined task replies, the
 * request-line length bound, a closed standard output, the --journey option, and the reply of a
 * command that ends the host.
 */
#include "main/command_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace norva {
namespace {

using json::Json;

// Parses every output line as JSON, so the vector size is the number of reply lines; an empty
// output gives an empty vector.
std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(Json::parse(line));
  return lines;
}

class CommandHostTest : public ::testing::Test {
 protected:
  // extra_args follow the program path, so run({"--journey", "p"}) starts the host as
  // norva-command-host --journey p.
  test::ProcessResult run(const std::vector<std::string>& extra_args, const std::string& script) {
    test::ProcessOptions o;
    o.env = test::current_environment();
    o.env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
    o.env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    o.env["HOME"] = dir_.path().string();
    o.stdin_text = script;
    std::vector<std::string> argv{(test::build_dir() / "norva-command-host").string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    return test::run_process(argv, o);
  }
  test::TempDir dir_;
};

TEST_F(CommandHostTest, ScriptedSession) {
  // The blank third line gets no reply. The eight other lines give exactly the eight replies
  // checked below, in order, each echoing its own id, number or string.
  const std::string script =
      R"({"id":1,"cmd":"journey_mode_requested"})"
      "\n"
      R"({"id":"two","cmd":"credential_get","args":{}})"
      "\n"
      "\n"
      R"({"id":3,"cmd":"no_such_command","args":{}})"
      "\n"
      R"({"id":4,"cmd":"export_professional_memo","args":{"caseId":"c","revision":-1,"format":"f","content":""}})"
      "\n"
      R"(not json)"
      "\n"
      R"({"id":6,"cmd":"credential_get","raw":"AQID"})"
      "\n"
      R"({"id":7,"cmd":"journey_mode_requested","args":{"ignored":true}})"
      "\n"
      // A NUL after a complete request makes the whole line invalid.
      R"({"id":8,"cmd":"journey_mode_requested"})" +
      std::string(1, '\0') + "x\n";
  auto result = run({}, script);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 8u) << result.out;
  EXPECT_EQ(lines[0], Json::parse(R"({"id":1,"ok":false})"));
  EXPECT_EQ(
      lines[1],
      Json::parse(
          R"({"id":"two","err":"invalid args `name` for command `credential_get`: command credential_get missing required key name"})"));
  EXPECT_EQ(lines[2], Json::parse(R"({"id":3,"err":"command no_such_command not found"})"));
  EXPECT_EQ(
      lines[3],
      Json::parse(
          R"({"id":4,"err":"invalid args `revision` for command `export_professional_memo`: invalid value: integer `-1`, expected u32"})"));
  // A line that is not JSON has no id to echo, so the reply carries id null.
  EXPECT_EQ(lines[4], Json::parse(R"({"id":null,"err":"invalid request line"})"));
  EXPECT_EQ(
      lines[5],
      Json::parse(
          R"({"id":6,"err":"invalid args `name` for command `credential_get`: expected a value for key name but the IPC call used a bytes payload"})"));
  // Unknown keys in args are ignored by a command that takes no arguments.
  EXPECT_EQ(lines[6], Json::parse(R"({"id":7,"ok":false})"));
  EXPECT_EQ(lines[7], Json::parse(R"({"id":null,"err":"invalid request line"})"));
}

TEST_F(CommandHostTest, PipelinedCommandsGetExactlyOneWholeReplyLineEach) {
  // Task commands answer from worker threads while the reader thread goes on reading;
  // every id must get one reply line of its own, never lost, repeated or merged.
  constexpr int kRequests = 1000;
  std::string script;
  for (int i = 0; i < kRequests; ++i) {
    // Every fourth request (i = 3, 7, 11, ...) is the inline journey_mode_requested. The other 750
    // are invoke_connector, a task command, so replies from the reader thread and from workers
    // interleave.
    const char* cmd = i % 4 == 3 ? "journey_mode_requested" : "invoke_connector";
    script += R"({"id":)" + std::to_string(i) + R"(,"cmd":")" + cmd + R"(","args":{}})" + "\n";
  }
  auto result = run({}, script);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<int> replies(kRequests, 0);
  std::istringstream in(result.out);
  int line_count = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_count;
    auto reply = json::read_strict(line);
    // Exactly two members, id and one of ok or err, so two replies run together on one line fail
    // here, as does broken JSON.
    ASSERT_TRUE(reply && reply->is_object() && reply->size() == 2) << "line " << line_count << ": " << line;
    ASSERT_TRUE(reply->contains("ok") || reply->contains("err")) << line;
    auto id = json::as_u64((*reply)["id"]);
    ASSERT_TRUE(id && *id < kRequests) << line;
    ++replies[*id];
  }
  EXPECT_EQ(line_count, kRequests);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(replies[i], 1) << "id " << i;
}

TEST_F(CommandHostTest, RequestLinesHaveALengthBound) {
  // A request padded to `length` bytes, line feed not counted.
  const auto padded = [](int id, std::size_t length) {
    std::string head = R"({"id":)" + std::to_string(id) + R"(,"cmd":"journey_mode_requested","args":{"pad":")";
    const std::string tail = R"("}})";
    // The run of x fills the gap between head and tail, so the line without its line feed is
    // exactly length bytes; length must be at least head plus tail.
    return head + std::string(length - head.size() - tail.size(), 'x') + tail + "\n";
  };
  // A line of exactly kMaxRequestLine bytes is accepted and one byte more is rejected with id
  // null. A short request after it is still answered, and an over-long run of braces with no final
  // line feed is rejected too at end of input.
  const std::string script = padded(1, startup::kMaxRequestLine) + padded(2, startup::kMaxRequestLine + 1) +
                             R"({"id":3,"cmd":"journey_mode_requested"})" + "\n" +
                             std::string(startup::kMaxRequestLine + 10, '{');  // no line feed at the end
  auto result = run({}, script);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\"id\":1,\"ok\":false}\n"
            "{\"id\":null,\"err\":\"request line too long\"}\n"
            "{\"id\":3,\"ok\":false}\n"
            "{\"id\":null,\"err\":\"request line too long\"}\n");
}

TEST_F(CommandHostTest, ReaderThatWentAwayDoesNotEndTheHost) {
  // Replies to a closed standard output fail; the host still reads to the end of its
  // input and exits as usual instead of dying of SIGPIPE.
  process::SpawnOptions o;
  o.program = test::build_dir() / "norva-command-host";
  o.environment.emplace();
  auto env = test::current_environment();
  env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
  env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
  env["HOME"] = dir_.path().string();
  for (const auto& [name, value] : env) o.environment->push_back(name + "=" + value);
  o.stdin_mode = process::Stdio::pipe;
  o.stdout_mode = process::Stdio::pipe;
  auto host = process::spawn(o);
  ASSERT_TRUE(host);
  // Dropping the read end of the host's standard output makes every reply write fail.
  host->take_stdout().reset();
  {
    auto in = host->take_stdin();
    std::string lines;
    for (int i = 0; i < 3; ++i)
      lines += R"({"id":1,"cmd":"journey_mode_requested"})"
               "\n";
    // One write, made before the host can have read (and died): it cannot fail.
    ASSERT_EQ(::write(in.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  auto status = host->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  // Signal 0 and code 0 mean the host neither died of SIGPIPE nor exited with an error.
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(status->code, 0);
}

TEST_F(CommandHostTest, JourneyOptionReachesTheCell) {
  const std::string ask = R"({"id":1,"cmd":"journey_mode_requested"})"
                          "\n";
  struct Case {
    std::vector<std::string> args;
    Json reply;
  };
  // The bare path option turns journey mode on even though the file does not exist. --journey with
  // no value is an argument error. The equals form is not recognised, so the mode stays off.
  const Case cases[] = {
      {{"--journey", "/nonexistent/j.json"}, Json::parse(R"({"id":1,"ok":true})")},
      {{"--journey"}, Json::parse(R"({"id":1,"err":"journey_argument_invalid"})")},
      {{"--journey=/x"}, Json::parse(R"({"id":1,"ok":false})")},
  };
  for (const auto& c : cases) {
    auto result = run(c.args, ask);
    auto lines = lines_of(result.out);
    ASSERT_FALSE(lines.empty()) << result.err;
    EXPECT_EQ(lines[0], c.reply);
  }
}

TEST_F(CommandHostTest, ReplyOfACommandThatExitsIsNeverLost) {
  // The exit that close_recorded_journey requests must wait for its own reply line;
  // the race is narrow, so the run is repeated.
  const std::string close = R"({"id":1,"cmd":"close_recorded_journey","args":{"successful":false}})"
                            "\n";
  for (int i = 0; i < 25; ++i) {
    auto result = run({"--journey", "/nonexistent/j.json"}, close);
    // Exit code 1 goes with successful false, and the reply line must already be on standard
    // output when the process ends.
    EXPECT_EQ(result.exit_code, 1);
    ASSERT_EQ(result.out, "{\"id\":1,\"ok\":null}\n") << "run " << i;
  }
}

}  // namespace
}  // namespace norva
