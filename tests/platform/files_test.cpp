#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

namespace norva::files {
namespace {

TEST(Files, AtomicWriteReplacesAndLeavesNoTemp) {
  test::TempDir dir;
  auto target = dir / "receipt.json";
  ASSERT_TRUE(write_atomic(target, "one"));
  ASSERT_TRUE(write_atomic(target, "two"));
  EXPECT_EQ(test::read_file(target), "two");
  EXPECT_FALSE(std::filesystem::exists(temp_sibling(target)));
  EXPECT_EQ(temp_sibling(target).filename(), "receipt.json.tmp");
}

TEST(Files, AtomicWriteOntoAFolderFailsAndKeepsNothingHalfWritten) {
  test::TempDir dir;
  auto target = dir / "receipt.json";
  std::filesystem::create_directory(target);
  auto r = write_atomic(target, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FileError::is_directory);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_FALSE(std::filesystem::exists(temp_sibling(target)));
}

TEST(Files, AtomicWriteIntoAFileStandingForAFolderFails) {
  test::TempDir dir;
  test::write_file(dir / "NORVA", "x");
  EXPECT_FALSE(write_atomic(dir / "NORVA" / "a.json", "data"));
  EXPECT_FALSE(files::create_directories(dir / "NORVA" / "sub"));
}

TEST(Files, TempNameTakenByASymlinkIsNotFollowed) {
  test::TempDir dir;
  auto target = dir / "a.json";
  auto elsewhere = dir / "elsewhere";
  test::write_file(elsewhere, "keep");
  std::filesystem::create_symlink(elsewhere, temp_sibling(target));
  EXPECT_FALSE(write_atomic(target, "data"));
  EXPECT_EQ(test::read_file(elsewhere), "keep");
}

TEST(Files, WriteOnceNeverReplaces) {
  test::TempDir dir;
  auto target = dir / "phase";
  ASSERT_TRUE(write_once(target, "first"));
  auto again = write_once(target, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), FileError::exists);
  EXPECT_EQ(test::read_file(target), "first");
  EXPECT_FALSE(std::filesystem::exists(temp_sibling(target)));
}

TEST(Files, OpenRegularRefusesWhatIsNotAPlainFile) {
  test::TempDir dir;
  test::write_file(dir / "plain", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::pair<const char*, std::optional<FileError>> cases[] = {
      {"plain", std::nullopt},          {"folder", FileError::is_directory}, {"link", FileError::is_link},
      {"fifo", FileError::not_regular}, {"missing", FileError::not_found},
  };
  for (auto [name, error] : cases) {
    auto r = open_regular_nofollow(dir / name);
    if (error) {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error(), *error) << name;
    } else {
      EXPECT_TRUE(r) << name;
    }
  }
}

TEST(Files, BoundedReadStopsPastTheLimit) {
  test::TempDir dir;
  test::write_file(dir / "f", std::string(100, 'a'));
  EXPECT_TRUE(read_regular_file_bounded(dir / "f", 100));
  auto over = read_regular_file_bounded(dir / "f", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), FileError::too_large);
}

TEST(Files, DescriptorsAreCloseOnExec) {
  test::TempDir dir;
  test::write_file(dir / "f", "x");
  auto fd = open_regular_nofollow(dir / "f");
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace norva::files
