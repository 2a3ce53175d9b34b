/*
 * Tests run_on_thread, which runs a function on a new named thread with a given stack size and
 * reports a thrown exception as a panicked failure carrying its message. Also tests the known
 * folders, which follow the XDG variables and fall back to defaults under HOME.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include "platform/big_stack_thread.hpp"
#include "platform/known_folders.hpp"
#include "test_support.hpp"

namespace norva {
namespace {

TEST(BigStackThread, RunsWithTheRequestedStackAndReportsAPanic) {
  std::size_t stack = 0;
  auto ok = platform::run_on_thread(8 * 1024 * 1024, "norva-test", [&] {
    pthread_attr_t attr;
    // pthread_getattr_np reads the running thread's actual attributes. The stack may be larger
    // than requested, hence the greater-or-equal check.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_TRUE(ok);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  auto panicked = platform::run_on_thread(1 << 20, "norva-test", [] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().kind, platform::ThreadFailure::Kind::panicked);
  EXPECT_EQ(panicked.error().description, "boom");
}

TEST(KnownFolders, XdgVariablesAndTheirDefaults) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().string());
  {
    // With both variables unset, the folders fall back to ~/.local/share, ~/.config and
    // ~/Documents.
    test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(folders::local_app_data(), dir.path() / ".local" / "share");
    EXPECT_EQ(folders::roaming_app_data(), dir.path() / ".config");
    EXPECT_EQ(folders::documents(), dir.path() / "Documents");
  }
  {
    test::ScopedEnv data("XDG_DATA_HOME", "relative/data");  // relative values are ignored
    EXPECT_EQ(folders::local_app_data(), dir.path() / ".local" / "share");
  }
  {
    test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").string());
    std::filesystem::create_directories(dir / "cfg");
    // user-dirs.dirs is read from the config folder, lines starting with # are skipped, and $HOME
    // expands to the HOME set above.
    test::write_file(dir / "cfg" / "user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(folders::roaming_app_data(), dir / "cfg");
    EXPECT_EQ(folders::documents(), dir / "Dokumente");
  }
}

}  // namespace
}  // namespace norva
