/*
 * Tests spawn() and the Child handle. Arguments and an explicit environment must reach the program
 * as given, and the stdin and stdout pipes, exit codes, signals and deadlines must behave as
 * expected. A dropped handle must kill its child. The tests also cover the signal state and
 * descriptors a child starts with, its working directory, and release to the reaper. Output is
 * read from the taken stdout pipe until end of file, so each read ends when the child closes its
 * side.
 */
#include "platform/process.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace norva::process {
namespace {

using namespace std::chrono_literals;

// Reads until read returns 0 at end of file; a read error (-1) ends the loop the same way.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// echo joins its arguments with single spaces. $HOME and * arrive unexpanded, which shows no shell
// was run.
TEST(ProcessSpawn, ArgumentsReachTheChildVerbatimWithoutAShell) {
  SpawnOptions o;
  o.program = "/bin/echo";
  o.args = {"a b", "$HOME", "; rm -rf /", "*"};
  o.stdout_mode = Stdio::pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), "a b $HOME ; rm -rf / *\n");
  EXPECT_TRUE(child->wait().success());
}

// The variable set in the test process must not appear; the output lists ONLY=this and nothing
// else.
TEST(ProcessSpawn, ExplicitEnvironmentReplacesTheParents) {
  test::ScopedEnv leaked("NORVA_PROCESS_TEST_SECRET", "must-not-leak");
  SpawnOptions o;
  o.program = "/usr/bin/env";
  o.environment = std::vector<std::string>{"ONLY=this"};
  o.stdout_mode = Stdio::pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), "ONLY=this\n");
  child->wait();
}

TEST(ProcessSpawn, StdinPipeAndExitCodes) {
  SpawnOptions o;
  o.program = "/bin/sh";
  // Exit code 7 means the child read exactly the line "hello". Any other input gives 1.
  o.args = {"-c", "read line; test \"$line\" = hello && exit 7; exit 1"};
  o.stdin_mode = Stdio::pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child);
  {
    auto in = child->take_stdin();
    ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  }
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
}

TEST(ProcessSpawn, ChildStartsWithDefaultSignalActionsAndNoneBlocked) {
  // Ignored signals and the signal mask survive exec: the parent's must not reach the child.
  struct sigaction ignore = {};
  struct sigaction old_pipe = {};
  struct sigaction old_usr1 = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  // pthread_sigmask blocks SIGUSR2 only in this thread, which is the thread that calls spawn.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  SpawnOptions o;
  o.program = "/bin/cat";
  o.args = {"/proc/self/status"};
  o.stdout_mode = Stdio::pipe;
  auto child = spawn(o);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // The old actions and mask are restored before the first assertion that could return, so a
  // failure can't leave SIGPIPE ignored or SIGUSR2 blocked for later tests.
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  const std::string status = read_all(out.get());
  EXPECT_TRUE(child->wait().success());
  // A signal set of /proc/<pid>/status: bit n-1 stands for signal n.
  const auto signal_set = [&](const std::string& field) -> std::uint64_t {
    // Each field is a line "Name:\t" followed by 16 hex digits, and the +3 skips the newline,
    // colon and tab. A missing field gives all ones, so both checks fail.
    const auto at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) return ~std::uint64_t{0};
    return std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
  };
  const auto bit = [](int signal) { return std::uint64_t{1} << (signal - 1); };
  EXPECT_EQ(signal_set("SigIgn") & (bit(SIGPIPE) | bit(SIGUSR1)), 0u) << status;
  EXPECT_EQ(signal_set("SigBlk") & bit(SIGUSR2), 0u) << status;
}

TEST(ProcessSpawn, MissingProgramAndNoPathSearch) {
  SpawnOptions o;
  o.program = "/nonexistent/program";
  // A missing absolute path reports not_found.
  EXPECT_EQ(spawn(o).error(), SpawnError::not_found);
  o.program = "echo";  // relative: never looked up in PATH
  EXPECT_FALSE(spawn(o).has_value());
}

TEST(ProcessSpawn, DeadlineThenKill) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  auto child = spawn(o);
  ASSERT_TRUE(child);
  // wait_for gives nothing while the child is still running after 50 ms. After kill, the status
  // has no exit code and names SIGKILL.
  EXPECT_FALSE(child->wait_for(50ms));
  child->kill();
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ProcessSpawn, DroppedHandleKillsTheChild) {
  pid_t pid = -1;
  {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    auto child = spawn(o);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Killed and reaped: the pid no longer names our child.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ProcessSpawn, ChildSeesOnlyItsStandardStreams) {
  // A descriptor the parent left inheritable must not reach the child either.
  int leaked = ::dup(0);
  ASSERT_GE(leaked, 0);
  // The listing is compared exactly, so the inheritable `leaked` descriptor would show up as an
  // extra line if it reached the child.
  SpawnOptions o;
  o.program = "/bin/ls";
  o.args = {"/proc/self/fd"};
  o.stdout_mode = Stdio::pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  // ls itself holds one descriptor (3) for the listing.
  EXPECT_EQ(read_all(out.get()), "0\n1\n2\n3\n");
  EXPECT_TRUE(child->wait().success());
  ::close(leaked);
}

TEST(ProcessSpawn, WorkingDirectoryAndReleasedChild) {
  test::TempDir dir;
  SpawnOptions o;
  o.program = "/bin/pwd";
  o.working_directory = dir.path();
  o.stdout_mode = Stdio::pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  // pwd prints the directory the child was started in, which must be the temporary directory
  // given.
  EXPECT_EQ(read_all(out.get()), dir.path().string() + "\n");
  child->wait();

  SpawnOptions quick;
  quick.program = "/bin/true";
  auto released = spawn(quick);
  ASSERT_TRUE(released);
  const pid_t pid = released->pid();
  // After release_to_reaper, running() is false at once. The loop then waits up to 200 × 10 ms for
  // kill(pid, 0) to fail.
  released->release_to_reaper();
  EXPECT_FALSE(released->running());
  // The reaper thread collects it; no zombie stays behind.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace norva::process
