// The CLI's process group is signalled only while its leader is unreaped: once the
// leader is reaped its number may go to another program that leads a group of its own,
// which a later signal to the old group would kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sidecar/engine_child.hpp"

namespace norva::sidecar {
namespace {

using namespace std::chrono_literals;

struct Signal {
  pid_t target;
  bool leader_unreaped;  // the leader's pid, and so the group's id, still taken
};
std::vector<Signal> signals;

int recording_kill(pid_t target, int signal) {
  siginfo_t info{};
  const bool unreaped = ::waitid(P_PID, static_cast<id_t>(-target), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  signals.push_back({target, unreaped});
  return ::kill(target, signal);
}

class RecordedKills {
 public:
  RecordedKills() {
    signals.clear();
    testing::set_kill_call(recording_kill);
  }
  ~RecordedKills() { testing::set_kill_call(nullptr); }
};

EngineChild start(std::vector<std::string> args, bool pipe_stdout = false) {
  EngineCommand command;
  command.program = "/bin/sh";
  command.args = std::move(args);
  command.pipe_stdout = pipe_stdout;
  auto child = EngineChild::start(command);
  if (!child) throw std::runtime_error("the child did not start");
  return std::move(*child);
}

// Each way the sidecar ends a CLI: the group is signalled once, before the leader is
// reaped, and never again by whatever follows (close, reset, the destructor).
TEST(EngineChild, TheGroupIsNeverSignalledOnceItsLeaderIsReaped) {
  struct Case {
    const char* name;
    const char* script;
    std::function<void(EngineChild&)> end;
  };
  const std::vector<Case> cases{
      {"ended on its own, then waited for and closed", "exit 3",
       [](EngineChild& c) {
         EXPECT_EQ(c.wait_for(30s), 3);
         EXPECT_EQ(c.wait_for(1s), 3);
         c.kill_group();
       }},
      {"killed as a broken conversation, then closed", "exec sleep 30",
       [](EngineChild& c) {
         c.kill_group();
         EXPECT_EQ(c.wait_for(5s), 128 + SIGKILL);
         c.kill_group();
       }},
      {"closed after its deadline", "exec sleep 30",
       [](EngineChild& c) {
         EXPECT_EQ(c.wait_for(50ms), std::nullopt);
         c.kill_group();
         c.kill_group();
       }},
      {"dropped while it runs", "exec sleep 30", [](EngineChild&) {}},
      {"dropped after it ended, unwaited", "exit 0",
       [](EngineChild& c) {
         // Ended but not reaped: its group may still be signalled, once.
         siginfo_t info{};
         ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(c.pid()), &info, WEXITED | WNOWAIT), 0);
       }},
      {"moved from, then both dropped", "exec sleep 30",
       [](EngineChild& c) {
         EngineChild other = std::move(c);
         EXPECT_EQ(other.wait_for(20ms), std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedKills kills;
    pid_t leader = -1;
    {
      EngineChild child = start({"-c", c.script});
      leader = child.pid();
      c.end(child);
    }
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].target, -leader);
    EXPECT_TRUE(signals[0].leader_unreaped);
    // Reaped by the sidecar, by nobody else.
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// A process the CLI leaves behind in its group when it ends goes with it.
TEST(EngineChild, WhatTheLeaderLeftInItsGroupIsKilledWhenItEnds) {
  RecordedKills kills;
  EngineChild child = start({"-c", "sleep 30 & echo $!; exit 0"}, true);
  std::string text;
  char chunk[64];
  // Up to the line only: the process left behind holds the pipe open.
  while (text.find('\n') == std::string::npos) {
    const ssize_t n = ::read(child.stdout_fd().get(), chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  const pid_t left_behind = std::stoi(text);
  EXPECT_EQ(child.wait_for(30s), 0);
  // Killed; it may stay a zombie of whoever adopted it until that one reaps it.
  const auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(left_behind) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone());
  EXPECT_EQ(signals.size(), 1u);
}

}  // namespace
}  // namespace norva::sidecar
