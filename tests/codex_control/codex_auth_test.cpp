// Status, sign-in, cancel and sign-out against the scripted fake sidecar.
#include "codex_control/codex_auth.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "codex_control/codex_fixture.hpp"
#include "connectors/connector_permit.hpp"
#include "platform/json.hpp"
#include "shell/external_links.hpp"

namespace norva::codex {
namespace {

using namespace std::chrono_literals;
using fixture::Scenario;

// Login address shared by the sign-in cases. It passes the address check, unlike the three
// addresses in LoginRefusedAddresses, so the cases below expect it as progress.
constexpr const char* kLoginUrl = "https://auth.openai.com/oauth/authorize?client_id=app&state=abc";

// Progress channel that keeps every message sent to it. The mutex is there because in
// CancelFromAnotherThread codex_login sends from a worker thread while the test thread reads.
class RecordingChannel : public framework::Channel {
 public:
  void send(const Json& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can compare it while sends may still
  // arrive.
  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Blocks until at least count messages have arrived and returns false after 5 s. The cancel test
  // waits for two (started, then the address), so it cancels only once the login sidecar has
  // produced its address.
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return messages_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> messages_;
};

// Progress message that each sign-in case below expects first, before anything the sidecar writes.
Json started() { return Json::parse(R"({"started":true})"); }
// Progress message for one accepted address. It is built as an object so that it compares by value
// with what the channel recorded.
Json address(const std::string& url) {
  Json m = Json::object();
  m["authorization_url"] = url;
  return m;
}

// Narrows the shared short limits to status 1 s, logout 1 s, login 2 s and login grace 500 ms, so
// the hanging cases end within a few seconds.
class CodexAuth : public fixture::CodexTest {
 protected:
  void SetUp() override {
    fixture::CodexTest::SetUp();
    auto limits = fixture::short_limits();
    limits.status = 1s;
    limits.logout = 1s;
    limits.login = 2s;
    limits.login_grace = 500ms;
    set_codex_limits_for_testing(limits);
  }

  // Turns a Status into "ok" or its error code, so each case compares with a single EXPECT_EQ.
  std::string code(const Status& s) { return s ? std::string("ok") : s.error().str(); }

  void expect_all_ended() { fixture::expect_all_ended(sidecar_); }

  // Collects the second argv entry of each logged start, which is the sub-command; the first entry
  // is the program path.
  std::vector<std::string> sub_commands() {
    std::vector<std::string> subs;
    for (const auto& start : sidecar_.starts()) subs.push_back(start["argv"][1].get<std::string>());
    return subs;
  }

  // Runtime owned by the test. Tests that need a busy or unconfirmed state change it or build
  // another one, without touching the shared runtime.
  CodexRuntime runtime_;
};

// Adds one registry entry. That makes status and login refuse with connector_runtime_busy before
// any sidecar starts.
void register_session(CodexRuntime& runtime) {
  runtime.state.registry.push_back({"inv-1", "owner", std::make_shared<CodexSession>()});
}

// The exit code decides: 0 means signed in, and any non-zero exit, including 137, means not signed
// in. A probe that outlasts its 1 s limit reports the runtime as unavailable, not as signed out.
TEST_F(CodexAuth, StatusProbeByExitCodeAndLimit) {
  struct Case {
    const char* name;
    Scenario status;
    const char* expected;
  } cases[] = {
      {"signed in", {{"exit", 0}}, "ok"},
      {"not signed in", {{"exit", 1}}, "connector_codex_not_authenticated"},
      {"killed by a signal counts as not signed in", {{"exit", 137}}, "connector_codex_not_authenticated"},
      {"never ends", {{"hang", true}}, "connector_official_runtime_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar_.set_scenario({{"status", c.status}});
    EXPECT_EQ(code(codex_auth_status(runtime_)), c.expected);
  }
  expect_all_ended();
  // Each status probe is started with exactly two arguments, the program and "status".
  for (const auto& start : sidecar_.starts()) EXPECT_EQ(start["argv"].size(), 2u);
}

// State checks come before any start. A registered session gives busy, but once
// cleanup_unconfirmed is also set, that code is reported instead, so the cleanup check runs first.
TEST_F(CodexAuth, StatusRuntimeTestsComeBeforeTheProgram) {
  sidecar_.set_scenario({{"status", {{"exit", 0}}}});
  register_session(runtime_);
  EXPECT_EQ(code(codex_auth_status(runtime_)), "connector_runtime_busy");
  runtime_.state.cleanup_unconfirmed = true;
  EXPECT_EQ(code(codex_auth_status(runtime_)), "connector_codex_cleanup_unconfirmed");
  EXPECT_TRUE(sidecar_.starts().empty());

  // An empty folder holds no sidecar program, so even an idle runtime gets
  // connector_official_runtime_unavailable.
  test::TempDir empty;
  set_sidecar_folder_for_testing(empty.path());
  CodexRuntime idle;
  EXPECT_EQ(code(codex_auth_status(idle)), "connector_official_runtime_unavailable");
}

// Exactly 65,536 bytes of output is accepted and one byte more is refused. On a non-zero exit, the
// error_code of a JSON report is passed through, while an unreadable report becomes
// connector_sidecar_failed.
TEST_F(CodexAuth, LogoutOutcomes) {
  struct Case {
    const char* name;
    Scenario logout;
    const char* expected;
  } cases[] = {
      {"signed out", {{"exit", 0}}, "ok"},
      {"output of exactly the limit", {{"stdout_bytes", 65536}}, "ok"},
      {"one byte more", {{"stdout_bytes", 65537}}, "connector_response_too_large"},
      {"failure report", {{"stdout", R"({"error_code":"connector_rate_limited"})"}, {"exit", 2}},
       "connector_rate_limited"},
      {"unreadable report", {{"stdout", "no"}, {"exit", 2}}, "connector_sidecar_failed"},
      {"never ends", {{"hang", true}}, "connector_auth_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar_.set_scenario({{"logout", c.logout}});
    EXPECT_EQ(code(codex_logout(runtime_)), c.expected);
  }
  expect_all_ended();
}

// With home_prepared set, logout first runs customer-home-clear. When that fails, its code is
// returned and the logout sub-command never starts.
TEST_F(CodexAuth, LogoutStopsWhenTheHomeCannotBeCleared) {
  runtime_.state.home_prepared = true;
  sidecar_.set_scenario({{"customer-home-clear", {{"stdout", R"({"error_code":"connector_home_locked"})"}, {"exit", 1}}},
                         {"logout", {{"exit", 0}}}});
  EXPECT_EQ(code(codex_logout(runtime_)), "connector_home_locked");
  EXPECT_EQ(sub_commands(), std::vector<std::string>{"customer-home-clear"});

  // cleanup_unconfirmed refuses before any start, so the count stays at the one clear run above.
  CodexRuntime unconfirmed;
  unconfirmed.state.cleanup_unconfirmed = true;
  EXPECT_EQ(code(codex_logout(unconfirmed)), "connector_codex_cleanup_unconfirmed");
  EXPECT_EQ(sidecar_.starts().size(), 1u);
  expect_all_ended();
}

// Only text ended by a line feed counts as a line, trimmed of blanks and the carriage return. A
// JSON line without a string authorization_url is skipped, but non-JSON or empty lines fail the
// sign-in. Text after the last line feed is the final report: it is ignored on exit 0 and read for
// error_code on a non-zero exit. A report that ends with a line feed is treated only as a line,
// giving connector_sidecar_failed.
TEST_F(CodexAuth, LoginOutputLines) {
  const std::string url = kLoginUrl;
  struct Case {
    const char* name;
    Scenario login;
    const char* expected;
    std::vector<Json> progress;
  } cases[] = {
      {"an address, then exit 0", {{"stdout", R"({"authorization_url":")" + url + "\"}\n"}},
       "ok", {started(), address(url)}},
      {"blanks around the JSON", {{"stdout", " \t{\"authorization_url\":\"" + url + "\"} \r\n"}},
       "ok", {started(), address(url)}},
      {"lines without an address are ignored",
       {{"stdout", "1\n{\"other\":true}\n{\"authorization_url\":5}\n[]\n"}}, "ok", {started()}},
      {"text after the last line feed is not a line", {{"stdout", "not json"}}, "ok", {started()}},
      {"plain text line", {{"stdout", "hello\n"}}, "connector_auth_failed", {started()}},
      {"empty line", {{"stdout", "\n"}}, "connector_auth_failed", {started()}},
      {"exactly 65,536 bytes", {{"stdout_bytes", 65536}}, "ok", {started()}},
      {"65,537 bytes", {{"stdout_bytes", 65537}}, "connector_response_too_large", {started()}},
      {"failure text after the last line feed",
       {{"stdout", "{}\n{\"error_code\":\"connector_rate_limited\"}"}, {"exit", 4}}, "connector_rate_limited",
       {started()}},
      {"failure report ended by a line feed", {{"stdout", "{\"error_code\":\"connector_rate_limited\"}\n"}, {"exit", 4}},
       "connector_sidecar_failed", {started()}},
      {"output never ends", Scenario::parse(R"({"serve":{"replies":{},"at_end":{"ignore":true}}})"),
       "connector_auth_timeout", {started()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Status exits 0 because a login that succeeds is followed by a status probe.
    sidecar_.set_scenario({{"login", c.login}, {"status", {{"exit", 0}}}});
    auto channel = std::make_shared<RecordingChannel>();
    EXPECT_EQ(code(codex_login(channel, runtime_)), c.expected);
    EXPECT_EQ(channel->messages(), c.progress);
  }
  expect_all_ended();
}

// Each address is first run through shell::check_login_authorization_url. The sign-in must fail
// with that same code and must not forward the address as progress.
TEST_F(CodexAuth, LoginRefusedAddresses) {
  const std::string refused[] = {
      "https://auth.example.com/oauth/authorize?client_id=app",  // another host
      "http://auth.openai.com/oauth/authorize?client_id=app",    // not https
      "https://auth.openai.com/oauth/authorize?client_id=app#x",  // a fragment
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    const auto check = shell::check_login_authorization_url(url);
    ASSERT_FALSE(check);
    sidecar_.set_scenario({{"login", {{"stdout", R"({"authorization_url":")" + url + "\"}\n"}}}});
    auto channel = std::make_shared<RecordingChannel>();
    EXPECT_EQ(code(codex_login(channel, runtime_)), check.error().str());
    EXPECT_EQ(channel->messages(), std::vector<Json>{started()});
  }
  expect_all_ended();
}

// A login that exits 0 is still judged by the status probe that follows, so status exit 1 gives
// not authenticated. With a session registered, the second login refuses before starting, which
// keeps the start count at two.
TEST_F(CodexAuth, LoginEndsWithTheStatusProbe) {
  sidecar_.set_scenario({{"login", {{"exit", 0}}}, {"status", {{"exit", 1}}}});
  EXPECT_EQ(code(codex_login(nullptr, runtime_)), "connector_codex_not_authenticated");
  EXPECT_EQ(sub_commands(), (std::vector<std::string>{"login", "status"}));

  register_session(runtime_);
  EXPECT_EQ(code(codex_login(nullptr, runtime_)), "connector_runtime_busy");
  EXPECT_EQ(sidecar_.starts().size(), 2u);
  expect_all_ended();
}

// cancel_lines is how many "cancel" lines the fake received. It is one when the sidecar reacts to
// the first one, and two when it stays silent and the sign-in ends by timeout.
TEST_F(CodexAuth, CancelFromAnotherThread) {
  // The fake reads control lines; "cancel" is not JSON, so its reply key is "null".
  const std::string url = kLoginUrl;
  struct Case {
    const char* name;
    Scenario on_cancel;
    const char* expected;
    std::size_t cancel_lines;
  } cases[] = {
      {"confirmed", {{"silent", true}, {"exit", 0}}, "connector_auth_cancelled", 1},
      {"ends with a failure report", {{"raw", R"({"error_code":"connector_login_aborted"})"}, {"exit", 3}},
       "connector_login_aborted", 1},
      {"stalls after the cancel line", {{"silent", true}}, "connector_auth_timeout", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake and points the locator at it, so requests and starts are counted
    // per case.
    test::FakeSidecar fake;
    set_sidecar_folder_for_testing(fake.folder());
    Scenario login = Scenario::object();
    login["stdout"] = R"({"authorization_url":")" + url + "\"}\n";
    // The fake answers each control line by its key. The non-JSON "cancel" line is keyed "null",
    // so this is the sidecar's reaction to a cancel.
    login["serve"]["replies"]["null"] = c.on_cancel;
    login["serve"]["at_end"]["ignore"] = true;
    Scenario scenario = Scenario::object();
    scenario["login"] = login;
    scenario["status"]["exit"] = 0;
    fake.set_scenario(scenario);
    auto channel = std::make_shared<RecordingChannel>();
    Status outcome;
    // codex_login blocks until the sign-in ends, so it runs on its own thread while this thread
    // cancels.
    std::jthread signing_in([&] { outcome = codex_login(channel, runtime_); });
    // Waiting for started plus the address ensures the login sidecar is already running when the
    // cancel is issued.
    ASSERT_TRUE(channel->wait_for_count(2));
    EXPECT_EQ(code(codex_cancel_login()), "ok");
    signing_in.join();
    EXPECT_EQ(code(outcome), c.expected);
    EXPECT_EQ(fake.requests(), std::vector<std::string>(c.cancel_lines, "cancel"));
    // However the case ended, every login and status process it started must be gone.
    for (const auto& start : fake.starts()) EXPECT_TRUE(test::process_gone(start["pid"].get<pid_t>()));
  }
  // With no sign-in running a cancel does nothing.
  EXPECT_EQ(code(codex_cancel_login()), "ok");
}

// Without a cancel from the caller, reaching the login limit writes exactly one cancel line. A
// sidecar that stays silent after it still yields connector_auth_timeout.
TEST_F(CodexAuth, DeadlineWritesTheCancelLineOnce) {
  Scenario scenario = Scenario::object();
  scenario["login"]["serve"]["replies"]["null"]["silent"] = true;
  scenario["login"]["serve"]["at_end"]["ignore"] = true;
  sidecar_.set_scenario(scenario);
  EXPECT_EQ(code(codex_login(nullptr, runtime_)), "connector_auth_timeout");
  EXPECT_EQ(sidecar_.requests(), std::vector<std::string>{"cancel"});
  expect_all_ended();
}

}  // namespace
}  // namespace norva::codex
