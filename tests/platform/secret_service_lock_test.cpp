/*
 * Tests the choice of per-user runtime folder and the exclusive file lock. XDG_RUNTIME_DIR is
 * taken only when it is an absolute path to a real folder, not a link, that neither group nor
 * others may write. Otherwise norva-<euid> under TMPDIR is used, and that folder ends up with mode
 * 0700. If the fallback folder becomes writable by others, the result is nullopt. A second lock on
 * the same file waits until the first holder releases it, and a folder or a symlink can't be
 * locked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/credential_backend.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace norva::platform {
namespace {

TEST(PerUserRuntimeFolder, OnlyAFolderOfThisUserThatNobodyElseCanWrite) {
  test::TempDir dir;
  // chmod sets the mode after creation, so the umask can't alter it.
  const auto make_folder = [&](const char* name, mode_t mode) {
    const auto path = dir / name;
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), mode);
    return path;
  };
  const auto private_dir = make_folder("private", 0700);
  const auto shared_dir = make_folder("shared", 0770);
  const auto open_dir = make_folder("open", 0777);
  test::write_file(dir / "file", "x");
  std::filesystem::create_directory_symlink(private_dir, dir / "link");
  const auto temp = make_folder("tmp", 0777);
  const auto fallback = temp / ("norva-" + std::to_string(::geteuid()));

  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"private folder", private_dir.string(), private_dir},
      {"unset", std::nullopt, fallback},
      {"relative", "private", fallback},
      {"group may write", shared_dir.string(), fallback},
      {"anybody may write", open_dir.string(), fallback},
      {"a file", (dir / "file").string(), fallback},
      {"a link to a private folder", (dir / "link").string(), fallback},
  };
  test::ScopedEnv tmpdir("TMPDIR", temp.string());
  // Each iteration sets or unsets XDG_RUNTIME_DIR for that case only, while TMPDIR stays on `temp`
  // throughout.
  for (const auto& c : cases) {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(per_user_runtime_folder(), std::optional(c.expected)) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A fallback folder that others may write is never used.
  ::chmod(fallback.c_str(), 0777);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(per_user_runtime_folder(), std::nullopt);
}

TEST(ExclusiveFileLock, SecondHolderWaitsForTheFirst) {
  test::TempDir dir;
  auto first = files::ExclusiveFileLock::acquire(dir / "store.lock");
  ASSERT_TRUE(first && first->held());
  std::atomic<bool> second_held{false};
  std::thread second([&] {
    auto lock = files::ExclusiveFileLock::acquire(dir / "store.lock");
    second_held = lock && lock->held();
  });
  // After 200 ms the second thread has had time to reach acquire, and it must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_held.load());
  first->release();
  second.join();
  EXPECT_TRUE(second_held.load());
}

TEST(ExclusiveFileLock, OnlyAPlainFileIsLocked) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  test::write_file(dir / "target", "x");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  const std::pair<const char*, files::FileError> cases[] = {
      {"folder", files::FileError::is_directory},
      {"link", files::FileError::is_link},
  };
  // A folder gives is_directory and a link gives is_link, and neither is locked.
  for (auto [name, error] : cases) {
    auto lock = files::ExclusiveFileLock::acquire(dir / name);
    ASSERT_FALSE(lock) << name;
    EXPECT_EQ(lock.error(), error) << name;
  }
  // The target keeps its content, so the refused lock wrote nothing through the link.
  EXPECT_EQ(test::read_file(dir / "target"), "x");
}

}  // namespace
}  // namespace norva::platform
