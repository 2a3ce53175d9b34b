/*
 * Checks the desktop program's start-up: the scan of the --journey option, the exit codes and
 * single stderr line of start-up failures, the per-user instance lock, and the privacy of the data
 * folder. StartupDeathTest runs desktop_main in a forked child through EXPECT_EXIT, with a
 * headless framework builder and the local data folder moved into a temporary folder. Builders and
 * apps defined inside each test replace the pieces whose failure is being checked.
 * InstanceLockProcessTest starts the built programs as separate processes that share one set of
 * per-user folders.
 */
#include "main/startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <stdexcept>

#include "main/command_table.hpp"
#include "main/event_loop.hpp"
#include "platform/instance_lock.hpp"
#include "platform/process.hpp"
#include "shell/journey_argument.hpp"
#include "test_support.hpp"

namespace norva::startup {
namespace {

using shell::JourneyArgument;
using Kind = JourneyArgument::Kind;

// The first argument is the program path and is skipped. The option must be exactly --journey
// followed by a separate value that is non-empty and does not start with two hyphens. A second
// --journey is an error even with good values, and the scan stops at its first error.
TEST(JourneyArgumentScan, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    JourneyArgument expected;
  };
  const JourneyArgument none{};
  const JourneyArgument invalid{Kind::argument_error, "journey_argument_invalid"};
  const Case cases[] = {
      {"program path only", {"norva"}, none},
      {"no arguments at all", {}, none},
      {"option last", {"norva", "--journey"}, invalid},
      {"empty value", {"norva", "--journey", ""}, invalid},
      {"value is another option", {"norva", "--journey", "--verbose"}, invalid},
      {"option twice in a row", {"norva", "--journey", "--journey", "a.json"}, invalid},
      {"single hyphen value", {"norva", "--journey", "-"}, {Kind::path, "-"}},
      {"value with one leading hyphen", {"norva", "--journey", "-x.json"}, {Kind::path, "-x.json"}},
      {"repeated with usable values", {"norva", "--journey", "a.json", "--journey", "b.json"}, invalid},
      {"equals form is ordinary", {"norva", "--journey=a.json"}, none},
      {"capital letter is ordinary", {"norva", "--Journey", "a.json"}, none},
      {"between other arguments", {"norva", "x", "--journey", "j.json", "y"}, {Kind::path, "j.json"}},
      {"program path is skipped", {"--journey", "x"}, none},
      {"value kept unchanged", {"norva", "--journey", " ./a b/../c.json "}, {Kind::path, " ./a b/../c.json "}},
      {"walk stops at the first error", {"norva", "--journey", "", "--journey", "ok"}, invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::scan_journey_argument(c.args), c.expected) << c.name;
}

// Starts the real program up to its run loop in a forked child: the framework and the
// context builder are replaced, everything else is the program's own start-up.
class StartupDeathTest : public ::testing::Test {
 protected:
  // Takes the default environment with the headless builder and points local_app_data at the
  // test's folder, so the lock and data files land there.
  Environment environment() {
    Environment env = default_environment(make_headless_builder);
    auto base = dir_.path();
    env.local_app_data = [base] { return std::optional<std::filesystem::path>(base); };
    return env;
  }
  test::TempDir dir_;
};

TEST_F(StartupDeathTest, ContextPanicExitsWith101AndOneLine) {
  Environment env = environment();
  env.build_context = [](const app_context::AssetTable&) -> app_context::ShellContext {
    throw std::runtime_error("broken icon");
  };
  // A throw from build_context ends the child with code 101 and exactly one stderr line carrying
  // the exception text.
  EXPECT_EXIT(desktop_main({"norva"}, env), ::testing::ExitedWithCode(101),
              "^the generated application context panicked during creation: broken icon\n$");
}

TEST_F(StartupDeathTest, ContextPanicWithLineBreaksStillWritesOneLine) {
  Environment env = environment();
  env.build_context = [](const app_context::AssetTable&) -> app_context::ShellContext {
    throw std::runtime_error("broken\nicon\r\n");
  };
  // Each line-break character becomes a space, so broken\nicon\r\n is printed as broken icon
  // followed by two spaces, still on one line.
  EXPECT_EXIT(desktop_main({"norva"}, env), ::testing::ExitedWithCode(101),
              "^the generated application context panicked during creation: broken icon  \n$");
}

class FailingBuilder final : public FrameworkBuilder {
 public:
  void register_updater_plugin() override {}
  void register_invoke_handler(framework::InvokeHandler) override {}
  // Build fails with a message that desktop_main must print after its fixed prefix.
  std::expected<std::unique_ptr<framework::App>, std::string> build(app_context::ShellContext) override {
    return std::unexpected(std::string("no window system"));
  }
};

TEST_F(StartupDeathTest, BuildFailureExitsWith101) {
  Environment env = environment();
  env.make_builder = [] { return std::make_unique<FailingBuilder>(); };
  EXPECT_EXIT(desktop_main({"norva"}, env), ::testing::ExitedWithCode(101),
              "^error while building NORVA desktop: no window system\n$");
}

TEST_F(StartupDeathTest, HeldLockExitsWith2BeforeAnythingElse) {
  auto lock_path = dir_.path() / "NORVA" / "runtime" / "desktop-instance.lock";
  std::filesystem::create_directories(lock_path.parent_path());
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The test process holds an exclusive lock on the file. The forked child opens its own
  // descriptor, so its flock on the same file is refused.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Environment env = environment();
  env.build_context = [](const app_context::AssetTable&) -> app_context::ShellContext {
    throw std::runtime_error("must not run");
  };
  // --journey without a value would be an argument error and build_context would throw, yet the
  // child exits with 2 and writes nothing, so the lock is checked first.
  EXPECT_EXIT(desktop_main({"norva", "--journey"}, env), ::testing::ExitedWithCode(2), "^$");
  ::close(fd);
}

TEST_F(StartupDeathTest, LockFolderBlockedByAFileExitsWith2) {
  // A plain file named NORVA stops the lock folder from being made.
  test::write_file(dir_.path() / "NORVA", "not a folder");
  EXPECT_EXIT(desktop_main({"norva"}, environment()), ::testing::ExitedWithCode(2), "^$");
}

TEST_F(StartupDeathTest, NoLocalAppDataExitsWith2) {
  Environment env = environment();
  env.local_app_data = [] { return std::optional<std::filesystem::path>(); };
  EXPECT_EXIT(desktop_main({"norva"}, env), ::testing::ExitedWithCode(2), "^$");
}

TEST_F(StartupDeathTest, ExitRequestWithoutCodeEndsWithZeroOutsideJourneyMode) {
  Environment env = environment();
  // A run-event handler that closes the window as soon as the loop runs.
  struct ClosingApp final : framework::App {
    // Expects 0 because journey mode is off when the only argument is the program path.
    [[noreturn]] void run(framework::RunEventHandler handler) override {
      loop.request_exit_without_code();
      loop.exit(7);  // never reached: the first request ends the process
      loop.run(handler);
    }
    ExitLoop loop;
  };
  struct ClosingBuilder final : FrameworkBuilder {
    void register_updater_plugin() override {}
    void register_invoke_handler(framework::InvokeHandler) override {}
    std::expected<std::unique_ptr<framework::App>, std::string> build(app_context::ShellContext) override {
      return std::make_unique<ClosingApp>();
    }
  };
  env.make_builder = [] { return std::make_unique<ClosingBuilder>(); };
  EXPECT_EXIT(desktop_main({"norva"}, env), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartupDeathTest, WriteToAHelperThatExitedFailsAndTheProgramLives) {
  // The loop of this program writes to the standard input of a helper that has already
  // exited: the write must fail with EPIPE, not end the process with SIGPIPE.
  struct WritingApp final : framework::App {
    [[noreturn]] void run(framework::RunEventHandler) override {
      process::SpawnOptions o;
      o.program = "/bin/true";
      o.stdin_mode = process::Stdio::pipe;
      auto child = process::spawn(o);
      // The exit code tells the parent what happened: 3 if the helper could not start, 0 if the
      // write was refused with EPIPE, 4 otherwise.
      if (!child) exit_process(3);
      // Waiting first means the helper is gone, so no reader is left on the pipe.
      child->wait();
      auto in = child->take_stdin();
      const bool refused = ::write(in.get(), "x", 1) < 0 && errno == EPIPE;
      exit_process(refused ? 0 : 4);
    }
  };
  struct WritingBuilder final : FrameworkBuilder {
    void register_updater_plugin() override {}
    void register_invoke_handler(framework::InvokeHandler) override {}
    std::expected<std::unique_ptr<framework::App>, std::string> build(app_context::ShellContext) override {
      return std::make_unique<WritingApp>();
    }
  };
  Environment env = environment();
  env.make_builder = [] { return std::make_unique<WritingBuilder>(); };
  // SIGPIPE is reset to its default in the child, so only desktop_main's own start-up can keep the
  // write from killing the process.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);  // as a freshly started program has it
        desktop_main({"norva"}, env);
      },
      ::testing::ExitedWithCode(0), "");
}

// The real program, started twice with the same per-user folders.
class InstanceLockProcessTest : public ::testing::Test {
 protected:
  // Same three folder variables as the command-host tests; the timeout matters only to
  // run_process.
  test::ProcessOptions options(std::chrono::milliseconds timeout) {
    test::ProcessOptions o;
    o.env = test::current_environment();
    o.env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
    o.env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    o.env["HOME"] = dir_.path().string();
    o.timeout = timeout;
    return o;
  }
  std::string program() { return (test::build_dir() / "norva-command-host").string(); }
  // Sorted paths relative to root, so two snapshots compare equal only if the same files and
  // folders exist.
  std::vector<std::string> files_under(const std::filesystem::path& root) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
      out.push_back(std::filesystem::relative(e.path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempDir dir_;
};

// Spawns a program that runs until killed, with the given environment. With
// `stdin_fd` its standard input is that descriptor, else /dev/null.
pid_t spawn_background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       int stdin_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // strings owns the NAME=value texts that envp points into. An empty map gives the child an empty
  // environment.
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    // dup2 in the child clears close-on-exec on the new descriptor, so the pipe's read end stays
    // open as standard input after exec.
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  pid_t pid = -1;
  posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool wait_for_file(const std::filesystem::path& p) {
  // Polls every 25 ms up to 200 times, about five seconds, then reports whether the file appeared.
  for (int i = 0; i < 200 && !std::filesystem::exists(p); ++i) ::usleep(25000);
  return std::filesystem::exists(p);
}

TEST_F(InstanceLockProcessTest, SecondStartExitsWith2AndWritesNothing) {
  // The first instance is the command host (same start-up, no window that writes
  // files of its own), kept alive by an input that stays open.
  const std::string desktop = (test::build_dir() / "norva-desktop").string();
  int input[2];
  // Close-on-exec keeps the write end out of the child, so the host sees end of input only when
  // the test closes input[1].
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  // Only the environment of options is used, so the zero timeout never applies.
  pid_t first = spawn_background({program()}, options(std::chrono::milliseconds(0)).env, input[0]);
  ::close(input[0]);
  ASSERT_GT(first, 0);
  auto lock = dir_.path() / "data" / "NORVA" / "runtime" / "desktop-instance.lock";
  ASSERT_TRUE(wait_for_file(lock));
  ::usleep(300000);
  // The snapshot is taken after the first instance has had time to make its files, so any write by
  // the second start shows as a difference.
  auto before = files_under(dir_.path());

  // norva-desktop, not the command host, with a usable journey path: it must still stop with 2
  // before writing anything.
  auto second = test::run_process({desktop, "--journey", "j.json"}, options(std::chrono::milliseconds(10000)));
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(files_under(dir_.path()), before);

  // After kill -9 of the first, a new start takes the lock; the old file is reused.
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ::close(input[1]);
  // The kernel drops the flock when the first process dies, though the lock file itself stays.
  auto third_options = options(std::chrono::milliseconds(10000));
  third_options.stdin_text = "{\"id\":1,\"cmd\":\"journey_mode_requested\"}\n";
  auto third = test::run_process({program()}, third_options);
  EXPECT_EQ(third.exit_code, 0);
  EXPECT_EQ(third.out, "{\"id\":1,\"ok\":false}\n");
}

TEST_F(InstanceLockProcessTest, ChildProcessDoesNotKeepTheLock) {
  auto lock = dir_.path() / "data" / "NORVA" / "runtime" / "desktop-instance.lock";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The forked child takes the lock itself, starts sleep 30 with an empty environment, writes the
  // sleeper's pid into the pipe and waits.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // An instance that takes the lock and then starts a long-lived child of its own.
    ::close(report[0]);
    if (!platform::acquire_instance_lock(lock)) ::_exit(3);
    pid_t child = spawn_background({"/bin/sleep", "30"}, {});
    (void)!::write(report[1], &child, sizeof child);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t sleeper = -1;
  // Once the pid has been read, the lock is already held when the next run starts.
  ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(report[0]);

  auto held = test::run_process({program()}, options(std::chrono::milliseconds(10000)));
  EXPECT_EQ(held.exit_code, 2);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The sleeping grandchild still runs, and must not hold the lock.
  ASSERT_EQ(::kill(sleeper, 0), 0);
  auto after = test::run_process({program()}, options(std::chrono::milliseconds(10000)));
  // Exit 0 while the sleeper still lives shows the lock was not passed on to it.
  EXPECT_EQ(after.exit_code, 0);
  ::kill(sleeper, SIGKILL);
}

// Another local user may enter a home folder of mode 0755: the program's data folder is
// private before anything is written into it, whatever the umask, and a folder that
// cannot be narrowed is said but stops nothing.
TEST_F(InstanceLockProcessTest, TheDataFolderIsPrivateWhateverTheUmask) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // the folder's mode before the start; none: missing
    bool foreign = false;            // owned by another user
  };
  const std::vector<Case> cases{
      {"made by the first start", std::nullopt},
      {"left open by an earlier release", 0755},
      {"writable by everyone", 0777},
      {"owned by another user", 0755, true},
  };
  test::RootOnlyRows root_rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows with foreign set need a chown to user 65534, which needs privilege; cannot_run passes
    // them over when that is not possible.
    if (root_rows.cannot_run(c.foreign)) continue;
    test::TempDir dir;
    const auto folder = dir.path() / "data" / "NORVA";
    if (c.existing) {
      std::filesystem::create_directories(folder);
      ASSERT_EQ(::chmod(folder.c_str(), *c.existing), 0);
      if (c.foreign) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
      }
    }
    auto o = options(std::chrono::milliseconds(10000));
    o.env["XDG_DATA_HOME"] = (dir.path() / "data").string();
    o.stdin_text = "{\"id\":1,\"cmd\":\"journey_mode_requested\"}\n";
    // The child inherits umask 022, under which a folder made the usual way would be 0755; the
    // check below still requires 0700.
    const mode_t before = ::umask(022);
    auto run = test::run_process({program()}, o);
    ::umask(before);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "{\"id\":1,\"ok\":false}\n");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    if (c.foreign) {
      // A folder owned by another user keeps its mode and the program says so in one stderr line,
      // yet it exits 0 and answers normally.
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      EXPECT_EQ(run.err, "the folder " + folder.string() + " could not be made private to this user\n");
    } else {
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(run.err, "");
    }
  }
  // Reported only after all other rows have run, so the test shows as skipped instead of passing
  // silently.
  if (root_rows.passed_over()) GTEST_SKIP() << test::RootOnlyRows::kReason;
}

}  // namespace
}  // namespace norva::startup
