/*
 * Tests the line-based control exchange with a running runtime sidecar. codex_control_exchange
 * writes one JSON request line with an id that counts up, then reads one reply line within a time
 * limit. Each test starts the fake in serve mode with scripted replies keyed by request id, then
 * checks the result or error code together with the process record's channel_closed, input,
 * next_request_id and buffered output. Any reply fault closes the channel, so later exchanges get
 * kControlClosed. Faults found before the request is recorded leave the id and the channel as they
 * were. LineReader and parse_codex_turn_result are also tested on their own.
 */
#include "codex_control/control_channel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "codex_control/codex_fixture.hpp"
#include "codex_control/sidecar_session.hpp"

namespace norva::codex {
namespace {

using namespace std::chrono_literals;
using fixture::Scenario;

// Turn sent with every request. The expected request line shows its keys written in sorted order,
// with body first and tenant_id last.
Json sample_turn() {
  return Json{{"tenant_id", "11111111-1111-1111-1111-111111111111"},
              {"case_id", "22222222-2222-2222-2222-222222222222"},
              {"invocation_id", "33333333-3333-3333-3333-333333333333"},
              {"role", "owner"},
              {"body", {{"input", Json::array({"q"})}}}};
}

class ControlChannel : public fixture::CodexTest {
 protected:
  // Sets the "customer-runtime" scenario to serve, starts the sidecar and returns ownership of its
  // process record.
  std::unique_ptr<CodexSidecarProcess> start_serving(const Scenario& serve) {
    sidecar_.set_scenario(Scenario{{"customer-runtime", {{"serve", serve}}}});
    auto process = start_codex_sidecar_runtime();
    EXPECT_TRUE(process) << process.error().str();
    return std::move(*process);
  }
  // Scenario that gives a scripted reply to request id 1 only.
  static Scenario reply_1(const Scenario& reply) { return Scenario{{"replies", {{"1", reply}}}}; }
};

// Serving with no scripted replies answers each request with a null result. Ids start at 1 and go
// up by one per exchange.
TEST_F(ControlChannel, RequestLineAndIdsCountUp) {
  auto process = start_serving(Scenario::object());
  EXPECT_EQ(codex_control_exchange(*process, 3s, "prepare", sample_turn()).value(), Json(nullptr));
  EXPECT_EQ(codex_control_exchange(*process, 3s, "exchange", sample_turn()).value(), Json(nullptr));
  // Closing the sidecar's input ends the serving fake, so its request log is complete once wait
  // returns.
  process->input.reset();
  process->child.wait();
  auto requests = sidecar_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            R"({"id":1,"method":"prepare","turn":{"body":{"input":["q"]},"case_id":"22222222-2222-2222-2222-222222222222",)"
            R"("invocation_id":"33333333-3333-3333-3333-333333333333","role":"owner",)"
            R"("tenant_id":"11111111-1111-1111-1111-111111111111"}})");
  EXPECT_TRUE(requests[1].starts_with(R"({"id":2,"method":"exchange",)"));
}

TEST_F(ControlChannel, ReplyReadingCases) {
  const std::string prefix = R"({"id":1,"result":")";
  // The 18-byte prefix plus kMaxControlLine − 20 x's plus the closing quote and brace is exactly
  // kMaxControlLine bytes. over_limit has one x more.
  const std::string at_limit = prefix + std::string(kMaxControlLine - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxControlLine);
  const std::string over_limit = prefix + std::string(kMaxControlLine - prefix.size() - 1, 'x') + "\"}";
  // "connector_" is 10 characters, so this code has 130, the longest one accepted. One more
  // character is refused, and so is the bare prefix.
  const std::string code_130 = "connector_" + std::string(120, 'z');

  struct Case {
    std::string name;
    Scenario reply;
    std::optional<Json> result;  // else the error below
    std::string error;
    // Default limit of 15 s; only the silence case lowers it, to 500 ms.
    std::chrono::nanoseconds limit = 15s;
  };
  // A reply must be a UTF-8 JSON object with exactly two members: id, as the integer 1 (1.0 is
  // refused), and either result or a well-formed error_code. The carriage return before the line
  // feed is accepted here, although LineReader itself keeps it.
  const Case cases[] = {
      {"result", {{"result", {{"a", 1}}}}, Json{{"a", 1}}, ""},
      {"split across reads", {{"result", "two halves"}, {"split_ms", 100}}, Json("two halves"), ""},
      {"carriage return before the line feed", {{"raw", "{\"id\":1,\"result\":7}\r\n"}}, Json(7), ""},
      {"exactly the longest line", {{"raw", at_limit + "\n"}}, Json(std::string(at_limit.size() - prefix.size() - 2, 'x')), ""},
      {"one byte longer", {{"raw", over_limit + "\n"}}, std::nullopt, "connector_codex_control_invalid"},
      {"id 1.0", {{"raw", "{\"id\":1.0,\"result\":null}\n"}}, std::nullopt, "connector_codex_control_invalid"},
      {"other id", {{"id", 2}}, std::nullopt, "connector_codex_control_invalid"},
      {"negative id", {{"id", -1}}, std::nullopt, "connector_codex_control_invalid"},
      {"three members", {{"extra", {{"note", 1}}}}, std::nullopt, "connector_codex_control_invalid"},
      {"only an id", {{"raw", "{\"id\":1}\n"}}, std::nullopt, "connector_codex_control_invalid"},
      {"not an object", {{"raw", "[1,null]\n"}}, std::nullopt, "connector_codex_control_invalid"},
      {"garbage", {{"raw", "garbage\n"}}, std::nullopt, "connector_codex_control_invalid"},
      {"not UTF-8", {{"raw_hex", "7b226964223a312c22726573756c74223a22ff227d0a"}}, std::nullopt,
       "connector_codex_control_invalid"},
      {"valid error code", {{"error_code", "connector_provider_refused"}}, std::nullopt, "connector_provider_refused"},
      {"error code of 130", {{"error_code", code_130}}, std::nullopt, code_130},
      {"error code of 131", {{"error_code", code_130 + "z"}}, std::nullopt, "connector_codex_control_invalid"},
      {"error code of 10", {{"error_code", "connector_"}}, std::nullopt, "connector_codex_control_invalid"},
      {"upper-case error code", {{"error_code", "connector_Refused"}}, std::nullopt, "connector_codex_control_invalid"},
      {"error code not a string", {{"raw", "{\"id\":1,\"error_code\":5}\n"}}, std::nullopt,
       "connector_codex_control_invalid"},
      {"exit before replying", {{"silent", true}, {"exit", 0}}, std::nullopt, "connector_codex_control_invalid"},
      {"silence", {{"silent", true}}, std::nullopt, "connector_codex_control_timeout", 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = start_serving(reply_1(c.reply));
    const auto before = std::chrono::steady_clock::now();
    auto outcome = codex_control_exchange(*process, c.limit, "prepare", sample_turn());
    // Every case must finish within its limit plus 3 s, failures included.
    EXPECT_LT(std::chrono::steady_clock::now() - before, c.limit + 3s);
    if (c.result) {
      ASSERT_TRUE(outcome) << outcome.error().str();
      EXPECT_EQ(*outcome, *c.result);
      EXPECT_FALSE(process->channel_closed);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().str(), c.error);
      // After any failure the channel is marked closed and the input pipe is dropped, and a
      // further exchange fails at once with kControlClosed.
      EXPECT_TRUE(process->channel_closed);
      EXPECT_FALSE(process->input);
      EXPECT_EQ(codex_control_exchange(*process, 1s, "prepare", sample_turn()).error(), kControlClosed);
    }
    // Discarding the record ends the sidecar, however it behaved.
    const pid_t pid = process->child.pid();
    process.reset();
    EXPECT_TRUE(test::process_gone(pid));
  }
}

// When two reply lines come in one read, only the first is returned. The rest stays in the reader:
// the second line is 19 bytes plus its line feed, which makes 20.
TEST_F(ControlChannel, TwoRepliesInOneReadLeaveTheSecondBuffered) {
  auto process = start_serving(reply_1({{"raw", "{\"id\":1,\"result\":1}\n{\"id\":2,\"result\":2}\n"}}));
  EXPECT_EQ(codex_control_exchange(*process, 2s, "prepare", sample_turn()).value(), Json(1));
  EXPECT_EQ(process->output.buffered(), 20u);
  EXPECT_EQ(codex_control_exchange(*process, 2s, "prepare", sample_turn()).value(), Json(2));
}

// Tests LineReader over a pipe. After "one" is taken, "two\r\nthr" (8 bytes) stays buffered. Lines
// keep their carriage return. A partial "thr" waits for more input from a later write, and the
// line completes as "three".
TEST(LineReader, SplitsBuffersAndBounds) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  LineReader reader{files::UniqueFd(fds[0])};
  files::UniqueFd writer(fds[1]);
  ASSERT_EQ(::write(writer.get(), "one\ntwo\r\nthr", 12), 12);
  EXPECT_EQ(reader.read_line(std::nullopt, 100).value(), "one");
  EXPECT_EQ(reader.buffered(), 8u);
  EXPECT_EQ(reader.read_line(std::nullopt, 100).value(), "two\r");
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(writer.get(), "ee\n", 3), 3);
  });
  EXPECT_EQ(reader.read_line(std::nullopt, 100).value(), "three");
  late.join();
  // deadline_after sets a deadline for the read, whereas std::nullopt waits without one. With
  // nothing written, the read ends in timeout.
  EXPECT_EQ(reader.read_line(deadline_after(50ms), 100).error(), LineReader::Failure::timeout);
  ASSERT_EQ(::write(writer.get(), "12345\n", 6), 6);
  // A 5-byte line against a maximum of 4 is invalid. discard_buffer drops the leftover bytes, and
  // after the writer is closed, end of output also reads as invalid.
  EXPECT_EQ(reader.read_line(std::nullopt, 4).error(), LineReader::Failure::invalid);
  reader.discard_buffer();
  writer.reset();
  EXPECT_EQ(reader.read_line(std::nullopt, 100).error(), LineReader::Failure::invalid);  // end of output
}

// The limit must be above zero and at most 14460 s. Out-of-range values fail with kControlInvalid
// before any diagnostics event, id use or channel change, and 14460 s itself is accepted.
TEST_F(ControlChannel, TimeLimitBoundsAreCheckedBeforeAnythingIsRecorded) {
  auto process = start_serving(Scenario::object());
  const auto events = process->diagnostics.events.size();
  EXPECT_EQ(codex_control_exchange(*process, 0ns, "prepare", sample_turn()).error(), kControlInvalid);
  EXPECT_EQ(codex_control_exchange(*process, 14460s + 1ns, "prepare", sample_turn()).error(), kControlInvalid);
  EXPECT_EQ(process->diagnostics.events.size(), events);
  EXPECT_EQ(process->next_request_id, 1u);
  EXPECT_FALSE(process->channel_closed);
  EXPECT_EQ(codex_control_exchange(*process, 14460s, "prepare", sample_turn()).value(), Json(nullptr));
}

// "close" with this turn is refused only after the id has been taken, so the id moves to 2 and the
// channel closes.
TEST_F(ControlChannel, MethodMustMatchTheTurn) {
  auto process = start_serving(Scenario::object());
  EXPECT_EQ(codex_control_exchange(*process, 1s, "close", sample_turn()).error(), kControlInvalid);
  EXPECT_EQ(process->next_request_id, 2u);  // the id is used up once the request passed its checks
  EXPECT_TRUE(process->channel_closed);
}

// The sidecar exits at once, so writing a 2,000,000-byte turn into its pipe fails with
// kControlInvalid. Dropping the record still leaves no process behind.
TEST_F(ControlChannel, SidecarGoneDuringALargeWrite) {
  sidecar_.set_scenario(Scenario{{"customer-runtime", {{"exit", 0}}}});
  auto process = start_codex_sidecar_runtime();
  ASSERT_TRUE(process);
  Json big = sample_turn();
  big["body"]["input"] = Json::array({std::string(2'000'000, 'q')});
  EXPECT_EQ(codex_control_exchange(**process, 2s, "prepare", big).error(), kControlInvalid);
  const pid_t pid = (*process)->child.pid();
  process->reset();
  EXPECT_TRUE(test::process_gone(pid));
}

// A hanging sidecar never reads its input, so the large write stalls on a full pipe. The 300 ms
// limit covers that write and gives kControlTimeout.
TEST_F(ControlChannel, SidecarThatStopsReadingHitsTheDeadline) {
  sidecar_.set_scenario(Scenario{{"customer-runtime", {{"hang", true}}}});
  auto process = start_codex_sidecar_runtime();
  ASSERT_TRUE(process);
  Json big = sample_turn();
  big["body"]["input"] = Json::array({std::string(2'000'000, 'q')});
  EXPECT_EQ(codex_control_exchange(**process, 300ms, "prepare", big).error(), kControlTimeout);
  const pid_t pid = (*process)->child.pid();
  process->reset();
  EXPECT_TRUE(test::process_gone(pid));
}

// 5,000,000 bytes with no line feed exceed the longest allowed line, so the read fails with
// kControlInvalid well within the 3 s limit.
TEST_F(ControlChannel, FloodWithoutLineFeedIsRefused) {
  sidecar_.set_scenario(Scenario{{"customer-runtime", {{"stdout_bytes", 5'000'000}, {"serve", Scenario::object()}}}});
  auto process = start_codex_sidecar_runtime();
  ASSERT_TRUE(process);
  EXPECT_EQ(codex_control_exchange(**process, 3s, "prepare", sample_turn()).error(), kControlInvalid);
  const pid_t pid = (*process)->child.pid();
  process->reset();
  EXPECT_TRUE(test::process_gone(pid));
}

// A reply the parser accepts: status completed, an empty output array, usage equal to the
// top-level token counts, cost unknown, and the model and money fields null.
Json good_reply() {
  return Json{{"content",
               {{"status", "completed"}, {"output", Json::array()}, {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}}},
              {"input_tokens", 3},
              {"output_tokens", 4},
              {"served_provider_model_revision", nullptr},
              {"provider_reported_model_identifier", nullptr},
              {"cost_known", false},
              {"estimated_customer_cost", nullptr},
              {"currency", nullptr}};
}

// content.model may be null but not set, and status must be "completed". output must be an array,
// and usage must equal the top-level counts as integers, so 3.0 is refused. cost_known must stay
// false and currency null, and oversized content is refused. These are turn errors, while an
// unknown top-level member or a reply that is not an object is a control error.
TEST(ParseCodexTurnResult, Rules) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"good", [](Json&) {}, ""},
      {"model null", [](Json& r) { r["content"]["model"] = nullptr; }, ""},
      {"model set", [](Json& r) { r["content"]["model"] = "gpt"; }, "connector_turn_response_invalid"},
      {"status other", [](Json& r) { r["content"]["status"] = "incomplete"; }, "connector_turn_response_invalid"},
      {"output not array", [](Json& r) { r["content"]["output"] = Json::object(); }, "connector_turn_response_invalid"},
      {"usage disagrees", [](Json& r) { r["content"]["usage"]["output_tokens"] = 5; },
       "connector_turn_response_invalid"},
      {"usage float", [](Json& r) { r["content"]["usage"]["input_tokens"] = 3.0; }, "connector_turn_response_invalid"},
      {"cost known", [](Json& r) { r["cost_known"] = true; }, "connector_turn_response_invalid"},
      {"currency", [](Json& r) { r["currency"] = "EUR"; }, "connector_turn_response_invalid"},
      {"content not object", [](Json& r) { r["content"] = Json::array(); }, "connector_turn_response_invalid"},
      {"too large", [](Json& r) { r["content"]["pad"] = std::string(2097152, 'p'); }, "connector_turn_response_invalid"},
      {"unknown member", [](Json& r) { r["extra"] = 1; }, "connector_codex_control_invalid"},
      {"a string", [](Json& r) { r = "reply"; }, "connector_codex_control_invalid"},
      {"a number", [](Json& r) { r = 5; }, "connector_codex_control_invalid"},
  };
  for (const auto& c : cases) {
    Json reply = good_reply();
    c.change(reply);
    auto parsed = parse_codex_turn_result(reply);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.name;
    } else {
      EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace norva::codex

namespace norva::codex {
namespace {

// Replacing the diagnostics file with a folder makes the request-start record fail. The exchange
// then returns kDiagnosticsUnavailable with the id unused, the channel still open, and nothing
// written to the sidecar.
TEST_F(ControlChannel, FailedRequestStartRecordStopsTheRequest) {
  auto process = start_serving(Scenario::object());
  // A folder in the file's place makes every rewrite fail.
  std::filesystem::remove(process->diagnostics.path);
  std::filesystem::create_directory(process->diagnostics.path);
  EXPECT_EQ(codex_control_exchange(*process, 2s, "prepare", sample_turn()).error(), kDiagnosticsUnavailable);
  EXPECT_EQ(process->next_request_id, 1u);
  EXPECT_FALSE(process->channel_closed);
  process->input.reset();
  process->child.wait();
  EXPECT_TRUE(sidecar_.requests().empty());  // nothing was sent
}

}  // namespace
}  // namespace norva::codex
