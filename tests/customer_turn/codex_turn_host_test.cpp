// A Codex turn through the command host: the real command table, keyring, journal and
// sidecar locator, with the fake sidecar beside a linked copy of the host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "customer_journal/turn_fixture.hpp"
#include "customer_turn/host_process.hpp"
#include "platform/task_runtime.hpp"
#include "support/fake_sidecar.hpp"

namespace norva::customer {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The reply of a customer turn's "exchange" in the fake sidecar, as the turn returns it.
Json exchange_result() {
  const Json content = Json::parse(
      R"({"output":[{"text":"18%","type":"message"}],"status":"completed","usage":{"input_tokens":7,"output_tokens":3}})");
  return {{"content", content},
          {"input_tokens", 7},
          {"output_tokens", 3},
          {"served_provider_model_revision", nullptr},
          {"provider_reported_model_identifier", nullptr},
          {"cost_known", false},
          {"estimated_customer_cost", nullptr},
          {"currency", nullptr}};
}

// The fake sidecar prepares and clears the customer home, and its runtime answers the
// turn's "exchange" (the session's second request) with `result`.
nlohmann::ordered_json one_turn_scenario(const Json& result) {
  const nlohmann::ordered_json ready = {{"stdout", "{\"status\":\"ready\"}"}};
  return {{"customer-home-prepare", ready},
          {"customer-home-clear", ready},
          {"customer-runtime", {{"serve", {{"replies", {{"2", {{"result", result}}}}}}}}}};
}

// The command host linked (or copied) beside the fake sidecar, where it looks for one.
std::filesystem::path host_beside(const test::FakeSidecar& sidecar) {
  std::error_code ec;
  const auto host_program = sidecar.folder() / "norva-command-host";
  std::filesystem::create_hard_link(test::build_dir() / "norva-command-host", host_program, ec);
  if (ec) std::filesystem::copy_file(test::build_dir() / "norva-command-host", host_program);
  return host_program;
}

// Sends one command and gives its reply without the id, null when none came in time.
class Caller {
 public:
  explicit Caller(test::HostProcess& host) : host_(host) {}
  Json operator()(const std::string& cmd, const Json& args) {
    host_.send(++id_, cmd, args);
    auto reply = host_.reply(id_, 60s);
    EXPECT_TRUE(reply) << cmd;
    if (!reply) return Json();
    reply->erase("id");
    return *reply;
  }

 private:
  test::HostProcess& host_;
  int id_ = 0;
};

TEST(CodexTurnHost, PrepareInvokeAndCloseTheRuntime) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a Secret Service session: run inside scripts/headless-session.sh";
  }
  const Json result = exchange_result();
  test::FakeSidecar sidecar(one_turn_scenario(result));
  const auto host_program = host_beside(sidecar);

  test::TempDir home;
  test::PrivateKeyring keyring(home.path() / "session");
  test::HostProcess host(host_program, home.path(), keyring);
  Caller call(host);
  const Json args = {{"kind", "codex_subscription"}, {"turn", fixture::valid_turn(5)}};

  EXPECT_EQ(call("prepare_customer_turn", args), Json({{"ok", nullptr}}));
  const Json invoked = call("invoke_customer_turn", args);
  ASSERT_TRUE(invoked.contains("ok")) << invoked;
  EXPECT_EQ(json::write_compact(invoked["ok"]), json::write_compact(result));
  EXPECT_EQ(call("recover_customer_turn", args), invoked);
  EXPECT_EQ(call("invoke_customer_turn", Json{{"kind", "codex_subscription"}, {"turn", fixture::valid_turn(6)}}),
            Json({{"err", "connector_codex_invocation_not_prepared"}}));
  EXPECT_EQ(call("close_customer_runtime", Json::object()), Json({{"ok", nullptr}}));
  host.close();

  const auto starts = sidecar.starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0]["argv"][1], "customer-home-prepare");
  EXPECT_EQ(starts[1]["argv"][1], "customer-runtime");
  EXPECT_EQ(starts[2]["argv"][1], "customer-home-clear");
  EXPECT_TRUE(test::process_gone(starts[1]["pid"].get<pid_t>()));
  EXPECT_EQ(sidecar.requests().size(), 2u) << "one prepare, one exchange";
}

// "NORVA" in the user's config folder may be the user's link into a folder of dotfiles:
// the turn runs and its diagnostics go where the link leads. The diagnostics folder
// itself is the program's own, so that nothing of the program is open to other users
// where the link leads: made 0700 whatever the umask; a link in its place, or a folder
// of another user, means the sidecar is never started, the turn is refused and nothing
// is written there.
TEST(CodexTurnHost, TheUsersLinkAtTheConfigFolderIsUsedButTheDiagnosticsFolderMustBeTheProgramsOwn) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a Secret Service session: run inside scripts/headless-session.sh";
  }
  const Json result = exchange_result();
  enum class Diagnostics { missing, linked, other_users };
  struct Case {
    const char* name;
    Diagnostics diagnostics;  // "codex-diagnostics-v1" where the link leads, before the turn
    Json prepared;
    Json invoked;
  };
  const Json refused = Json({{"err", "connector_codex_diagnostics_unavailable"}});
  const Json not_prepared = Json({{"err", "connector_codex_invocation_not_prepared"}});
  const std::vector<Case> cases{
      {"the config folder's NORVA linked", Diagnostics::missing, Json({{"ok", nullptr}}), Json({{"ok", result}})},
      {"the diagnostics folder linked too", Diagnostics::linked, refused, not_prepared},
      {"the diagnostics folder another user's, open to all", Diagnostics::other_users, refused, not_prepared},
  };
  test::RootOnlyRows root_rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (root_rows.cannot_run(c.diagnostics == Diagnostics::other_users)) continue;
    test::FakeSidecar sidecar(one_turn_scenario(result));
    const auto host_program = host_beside(sidecar);

    test::TempDir home;
    const auto dotfiles = home.path() / "dotfiles" / "norva";
    std::filesystem::create_directories(dotfiles);
    ASSERT_EQ(::chmod(dotfiles.c_str(), 0750), 0);  // open to the user's group
    std::filesystem::create_directories(home.path() / "config");
    std::filesystem::create_directory_symlink(dotfiles, home.path() / "config" / "NORVA");
    std::filesystem::create_directories(home.path() / "elsewhere");
    const auto diagnostics = dotfiles / "codex-diagnostics-v1";
    if (c.diagnostics == Diagnostics::linked) {
      std::filesystem::create_directory_symlink(home.path() / "elsewhere", diagnostics);
    } else if (c.diagnostics == Diagnostics::other_users) {
      std::filesystem::create_directories(diagnostics);
      ASSERT_EQ(::chown(diagnostics.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(diagnostics.c_str(), 0777), 0);
    }
    test::PrivateKeyring keyring(home.path() / "session");
    const mode_t umask_before = ::umask(022);  // the host inherits it
    test::HostProcess host(host_program, home.path(), keyring);
    ::umask(umask_before);
    Caller call(host);
    const Json args = {{"kind", "codex_subscription"}, {"turn", fixture::valid_turn(5)}};
    EXPECT_EQ(call("prepare_customer_turn", args), c.prepared);
    EXPECT_EQ(json::write_compact(call("invoke_customer_turn", args)), json::write_compact(c.invoked));
    EXPECT_EQ(call("close_customer_runtime", Json::object()), Json({{"ok", nullptr}}));
    host.close();

    const bool runs = c.diagnostics == Diagnostics::missing;
    bool runtime_started = false;
    for (const auto& start : sidecar.starts()) runtime_started |= start["argv"][1] == "customer-runtime";
    EXPECT_EQ(runtime_started, runs);
    std::size_t written = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(diagnostics, ec), end; !ec && it != end; it.increment(ec)) {
      ++written;
    }
    EXPECT_EQ(written, runs ? 1u : 0u) << "diagnostics files where the links lead";
    EXPECT_TRUE(std::filesystem::is_empty(home.path() / "elsewhere"));
    struct stat st {};
    ASSERT_EQ(::lstat(diagnostics.c_str(), &st), 0);
    if (runs) {
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    if (c.diagnostics == Diagnostics::other_users) {
      EXPECT_EQ(st.st_mode & 07777, 0777u);
      EXPECT_EQ(st.st_uid, 65534u);
    }
    ASSERT_EQ(::stat(dotfiles.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "the link's target as the user made it";
  }
  if (root_rows.passed_over()) GTEST_SKIP() << test::RootOnlyRows::kReason;
}

// The names of the events in a diagnostics document.
std::vector<std::string> event_names(const std::filesystem::path& file) {
  const Json document = Json::parse(test::read_file(file));
  std::vector<std::string> names;
  for (const auto& event : document["events"]) names.push_back(event["event"]);
  return names;
}

// The user's link at "NORVA" may lead into a folder that another local user can write
// to. Once a turn has been prepared, that user may rename the diagnostics folder away and
// put a folder of theirs, open to all, or a link at its name: the rest of the session,
// its exchange and its close, is written into the folder that was checked, and nothing
// of it (its binding names the case, the device and the execution session) into theirs.
TEST(CodexTurnHost, WhatIsPutAtTheDiagnosticsFoldersNameDuringASessionGetsNothing) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a Secret Service session: run inside scripts/headless-session.sh";
  }
  const Json result = exchange_result();
  enum class Planted { other_users_folder, link };
  struct Case {
    const char* name;
    Planted planted;
  };
  const Case cases[] = {
      {"another user's folder, open to all", Planted::other_users_folder},
      {"a link into a folder open to all", Planted::link},
  };
  test::RootOnlyRows root_rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (root_rows.cannot_run(c.planted == Planted::other_users_folder)) continue;
    test::FakeSidecar sidecar(one_turn_scenario(result));
    const auto host_program = host_beside(sidecar);

    test::TempDir home;
    const auto shared = home.path() / "shared" / "norva";
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    std::filesystem::create_directories(home.path() / "config");
    std::filesystem::create_directory_symlink(shared, home.path() / "config" / "NORVA");
    const auto diagnostics = shared / "codex-diagnostics-v1";
    const auto theirs = home.path() / "theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);

    test::PrivateKeyring keyring(home.path() / "session");
    const mode_t umask_before = ::umask(022);  // the host inherits it
    test::HostProcess host(host_program, home.path(), keyring);
    ::umask(umask_before);
    Caller call(host);
    const Json turn = fixture::valid_turn(5);
    const Json args = {{"kind", "codex_subscription"}, {"turn", turn}};
    ASSERT_EQ(call("prepare_customer_turn", args), Json({{"ok", nullptr}}));
    struct stat st {};
    ASSERT_EQ(::lstat(diagnostics.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const auto renamed = shared / "renamed-away";
    std::filesystem::rename(diagnostics, renamed);
    if (c.planted == Planted::link) {
      std::filesystem::create_directory_symlink(theirs, diagnostics);
    } else {
      std::filesystem::create_directory(diagnostics);
      ASSERT_EQ(::chown(diagnostics.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(diagnostics.c_str(), 0777), 0);
    }
    const Json invoked = call("invoke_customer_turn", args);
    ASSERT_TRUE(invoked.contains("ok")) << invoked;
    EXPECT_EQ(json::write_compact(invoked["ok"]), json::write_compact(result));
    EXPECT_EQ(call("close_customer_runtime", Json::object()), Json({{"ok", nullptr}}));
    host.close();

    EXPECT_TRUE(std::filesystem::is_empty(diagnostics));
    EXPECT_TRUE(std::filesystem::is_empty(theirs));
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(renamed)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(event_names(files[0]),
              (std::vector<std::string>{"native_start", "sidecar_started", "request_start", "request_end",
                                        "request_start", "request_end", "sidecar_closed"}));
    EXPECT_EQ(Json::parse(test::read_file(files[0]))["binding"]["execution_session_id"], turn["execution_session_id"]);
  }
  if (root_rows.passed_over()) GTEST_SKIP() << test::RootOnlyRows::kReason;
}

// A turn that waits for the Codex session another turn holds goes on once that turn is
// done, while connector commands wait behind both turns without a thread each (the host
// stays under its bound); they run after the turns.
TEST(CodexTurnHost, ATurnWaitingForTheSessionOfAnotherGoesOnWhileConnectorCommandsAreParked) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a Secret Service session: run inside scripts/headless-session.sh";
  }
  const Json result = exchange_result();
  const nlohmann::ordered_json ready = {{"stdout", "{\"status\":\"ready\"}"}};
  // Requests on the session: 1 the first "prepare", 2 the second (answered late), 3 the
  // "exchange" of the invoke that waited for the session.
  test::FakeSidecar sidecar(
      {{"customer-home-prepare", ready},
       {"customer-home-clear", ready},
       {"customer-runtime",
        {{"serve", {{"replies", {{"2", {{"result", nullptr}, {"delay_ms", 1500}}}, {"3", {{"result", result}}}}}}}}}});
  const auto host_program = host_beside(sidecar);

  test::TempDir home;
  test::PrivateKeyring keyring(home.path() / "session");
  test::HostProcess host(host_program, home.path(), keyring);
  const Json args = {{"kind", "codex_subscription"}, {"turn", fixture::valid_turn(5)}};
  auto answer = [&](int id) {
    auto reply = host.reply(id, 60s);
    if (reply) reply->erase("id");
    return reply.value_or(Json("no reply"));
  };

  host.send(1, "prepare_customer_turn", args);
  ASSERT_EQ(answer(1), Json({{"ok", nullptr}}));
  const std::size_t bound = host.threads() + platform::kMaxTaskWorkers;
  host.send(2, "prepare_customer_turn", args);  // holds the session until its late answer
  for (int i = 0; i < 500 && sidecar.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sidecar.requests().size(), 2u);
  host.send(3, "invoke_customer_turn", args);
  // Both permits are taken once a third turn is busy; the probe itself takes nothing.
  int id = 10;
  Json probe;
  do {
    host.send(++id, "prepare_customer_turn", Json{{"kind", "codex_subscription"}, {"turn", nullptr}});
    probe = answer(id);
  } while (probe != Json({{"err", "connector_runtime_busy"}}) && id < 1000);
  ASSERT_EQ(probe, Json({{"err", "connector_runtime_busy"}}));

  constexpr int kParked = 300;
  constexpr int kFirst = 2000;
  const Json preflight = {{"kind", "codex_subscription"}, {"requestedModelIdentifier", "gpt-5.6-sol"}};
  std::size_t peak = 0;
  for (int i = 0; i < kParked; ++i) {
    host.send(kFirst + i, "connector_preflight", preflight);
    if (i % 50 == 0) peak = std::max(peak, host.threads());
  }

  EXPECT_EQ(answer(2), Json({{"ok", nullptr}}));
  peak = std::max(peak, host.threads());
  EXPECT_LE(peak, bound) << "threads while " << kParked << " connector commands wait behind the turns";
  const Json invoked = answer(3);
  ASSERT_TRUE(invoked.contains("ok")) << invoked;
  EXPECT_EQ(json::write_compact(invoked["ok"]), json::write_compact(result));
  // With a live customer runtime the preflight skips the status run.
  for (int i = 0; i < kParked; ++i) ASSERT_EQ(answer(kFirst + i), Json({{"ok", nullptr}})) << kFirst + i;
  host.close();
  EXPECT_EQ(sidecar.requests().size(), 3u);
}

}  // namespace
}  // namespace norva::customer
