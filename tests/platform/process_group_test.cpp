/*
 * Tests that a child spawned with new_process_group leads its own process group. It also tests
 * that the whole group ends when the Child handle is dropped, or when the leader has exited and is
 * reaped. Each test starts a shell that runs a sleep in the background, prints that sleeper's pid
 * and then waits or exits. ended_within then polls until a process is gone.
 */
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "test_support.hpp"

namespace norva::process {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie that nobody reaped yet.
bool ended_within(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls every 20 ms until the timeout. If kill(pid, 0) fails, the pid is gone. Otherwise the
  // state letter two bytes after the last ')' in /proc/<pid>/stat is read, and Z also counts as
  // ended. rfind is used because the command name inside the parentheses may itself contain ')'.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A shell that starts a background sleeper, reports its pid and then either waits or exits.
Child start_group(const std::string& then) {
  SpawnOptions o;
  o.program = "/bin/sh";
  // $! is the background sleep's pid, and `then` decides what the shell does after printing it.
  o.args = {"-c", "sleep 300 & echo $!; " + then};
  o.stdout_mode = Stdio::pipe;
  o.new_process_group = true;
  auto child = spawn(o);
  EXPECT_TRUE(child);
  return std::move(*child);
}

pid_t read_pid(Child& child) {
  // Reads one byte at a time up to the first newline, so nothing after the pid line is consumed.
  auto out = child.take_stdout();
  std::string text;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') text.push_back(c);
  return static_cast<pid_t>(std::stol(text));
}

TEST(ProcessGroup, ChildLeadsItsOwnGroup) {
  auto child = start_group("wait");
  const pid_t sleeper = read_pid(child);
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  EXPECT_EQ(::getpgid(sleeper), child.pid());
  // The child's group must differ from the group of the test process itself.
  EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
}

TEST(ProcessGroup, DroppingTheLeaderKillsTheGroup) {
  pid_t leader, sleeper;
  {
    auto child = start_group("wait");
    leader = child.pid();
    sleeper = read_pid(child);
  }
  EXPECT_TRUE(ended_within(leader, 3000ms));
  EXPECT_TRUE(ended_within(sleeper, 3000ms));
}

TEST(ProcessGroup, ReapingAnExitedLeaderKillsWhatItLeftBehind) {
  auto child = start_group("exit 4");
  const pid_t sleeper = read_pid(child);
  auto status = child.wait_for(5000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 4);
  EXPECT_TRUE(ended_within(sleeper, 3000ms));
}

}  // namespace
}  // namespace norva::process
