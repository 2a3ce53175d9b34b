#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "folder_faults.hpp"
#include "platform/files_testing.hpp"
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

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, WriteOnceNeverWritesThroughALeftoverTempName) {
  // A crash between linking and removing the temp file of an earlier write leaves a
  // second name of the final file behind; a later write must not open it.
  struct Case {
    const char* name;
    std::string planted;  // relative to the final name
  };
  const Case cases[] = {
      {"name of a fixed temp sibling", ".tmp"},
      {"name of a unique temp file", ".0123456789abcdef.tmp"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto target = dir / "phase";
    ASSERT_TRUE(write_once(target, "first")) << c.name;
    auto planted = target;
    planted += c.planted;
    std::filesystem::create_hard_link(target, planted);
    auto again = write_once(target, "second, longer than the first");
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error(), FileError::exists) << c.name;
    EXPECT_EQ(test::read_file(target), "first") << c.name;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"phase", planted.filename().string()})) << c.name;
  }
}

TEST(Files, ConcurrentWriteOnceOfOneNameHasOneWholeWinner) {
  constexpr int kWriters = 8;
  for (int round = 0; round < 20; ++round) {
    test::TempDir dir;
    auto target = dir / "phase";
    std::vector<std::string> contents;
    for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(64 * 1024 + i, static_cast<char>('a' + i)));
    std::vector<FileStatus> results(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] { results[i] = write_once(target, contents[i]); });
    }
    for (auto& t : writers) t.join();
    int winner = -1;
    for (int i = 0; i < kWriters; ++i) {
      if (results[i]) {
        EXPECT_EQ(winner, -1) << "two writers succeeded in round " << round;
        winner = i;
      } else {
        EXPECT_EQ(results[i].error(), FileError::exists) << "round " << round;
      }
    }
    ASSERT_NE(winner, -1) << "round " << round;
    EXPECT_TRUE(test::read_file(target) == contents[winner]) << "round " << round;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"phase"}) << "round " << round;
  }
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
  // The handle kept of the program's own folder lives as long as the process: no child
  // started later may inherit it.
  const auto norva = std::filesystem::canonical(dir.path()) / "NORVA";
  ASSERT_TRUE(create_directories_flushed(norva / "journal", norva));
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != norva || ec) continue;
    ++kept;
    EXPECT_TRUE(::fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(kept, 1);
}

ssize_t write_nothing(int, const void*, std::size_t) { return 0; }
dirent* listing_breaks_off(DIR*) {
  errno = EIO;
  return nullptr;
}
int examining_fails(int, const char*, struct stat*, int) {
  errno = EIO;
  return -1;
}
int entry_gone(int, const char*, struct stat*, int) {
  errno = ENOENT;
  return -1;
}

TEST(Files, AWriteThatTakesNoBytesFails) {
  test::TempDir dir;
  auto target = dir / "receipt.json";
  ASSERT_TRUE(write_atomic(target, "one"));
  testing::SystemCalls full;
  full.write = write_nothing;
  testing::ScopedSystemCalls faults(full);
  EXPECT_EQ(write_atomic(target, "two"), std::unexpected(FileError::io));
  EXPECT_EQ(write_once(dir / "once", "two"), std::unexpected(FileError::io));
  EXPECT_EQ(test::read_file(target), "one");
  EXPECT_FALSE(std::filesystem::exists(dir / "once"));
  EXPECT_FALSE(std::filesystem::exists(temp_sibling(target)));
}

TEST(Files, ListingFailuresAreReported) {
  struct Case {
    const char* name;
    testing::SystemCalls calls;
    std::optional<FileError> error;  // none: listed, the files skipped
  };
  testing::SystemCalls breaks_off, unexamined, gone;
  breaks_off.readdir = listing_breaks_off;
  unexamined.fstatat = examining_fails;
  gone.fstatat = entry_gone;
  test::TempDir dir;
  test::write_file(dir / "a", "x");
  for (const auto& c : {Case{"the listing breaks off", breaks_off, FileError::io},
                        Case{"an entry cannot be examined", unexamined, FileError::io},
                        Case{"an entry removed since it was listed", gone, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    testing::ScopedSystemCalls faults(c.calls);
    auto listing = list_directory(dir.path());
    if (c.error) {
      EXPECT_EQ(listing, std::unexpected(*c.error));
    } else {
      ASSERT_TRUE(listing);
      EXPECT_TRUE(listing->empty());
    }
  }
  auto listing = list_directory(dir.path());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->front().name, "a");
}

TEST(Files, CreatedFoldersAreMadeOnceAndAFileInTheWayFails) {
  test::TempDir dir;
  ASSERT_TRUE(create_directories_flushed(dir / "a" / "b" / "c", dir / "a"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(create_directories_flushed(dir / "a" / "b" / "c", dir / "a"));
  test::write_file(dir / "f", "x");
  EXPECT_EQ(create_directories_flushed(dir / "f", dir.path()), std::unexpected(FileError::exists));
  EXPECT_EQ(create_directories_flushed(dir / "f" / "g", dir.path()), std::unexpected(FileError::exists));
}

using test::mode_of;

// Start-up makes the program's folder private; one made again during a run (the user
// removed it) and the folders below it are as private, whatever the umask. A missing data
// folder of the user's is made 0700 as the XDG rules ask; one there keeps its mode.
TEST(Files, FoldersMadeForTheProgramArePrivateWhateverTheUmask) {
  struct Case {
    const char* name;
    bool data_there;
    mode_t umask;
  };
  for (const auto& c : {Case{"the program's folder removed, under umask 022", true, 022},
                        Case{"the program's folder removed, under umask 0", true, 0},
                        Case{"the user's data folder missing too", false, 022}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto data = dir / "data";
    const auto norva = data / "NORVA";
    if (c.data_there) {
      std::filesystem::create_directories(data);
      ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    }
    const mode_t before = ::umask(c.umask);
    const auto made = create_directories_flushed(norva / "journal" / "scope", norva);
    ::umask(before);
    ASSERT_TRUE(made);
    EXPECT_EQ(mode_of(data), c.data_there ? 0755u : 0700u);
    for (const auto& folder : {norva, norva / "journal", norva / "journal" / "scope"}) {
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
  }
}

// The folder each flush reached, and the one whose flush fails (none: every flush passes).
std::vector<std::filesystem::path> flushed_folders;
std::filesystem::path failing_folder;
int flush_recorded(int fd) {
  std::error_code ec;
  const auto folder = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (!ec && folder == failing_folder) {
    errno = EIO;
    return -1;
  }
  if (!ec) flushed_folders.push_back(folder);
  return ::fsync(fd);
}

// A call that made folders and failed to flush one of them leaves them on disk; the next
// call finds them there and still has to flush each one below the program's folder into
// its parent.
TEST(Files, FoldersAnEarlierCallCouldNotFlushAreFlushedByTheNext) {
  struct Case {
    const char* name;
    std::filesystem::path flush_fails_in;  // below the test folder
    std::filesystem::path left_unflushed;  // the folder made there whose flush failed
  };
  for (const auto& c : {Case{"the first new folder", "", "a"}, Case{"a folder in the middle", "a", "a/b"},
                        Case{"the last folder", "a/b", "a/b/c"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto base = std::filesystem::canonical(dir.path());
    testing::SystemCalls recording;
    recording.fsync = flush_recorded;
    testing::ScopedSystemCalls observe(recording);

    failing_folder = c.flush_fails_in.empty() ? base : base / c.flush_fails_in;
    EXPECT_EQ(create_directories_flushed(base / "a" / "b" / "c", base), std::unexpected(FileError::io));
    EXPECT_TRUE(std::filesystem::is_directory(base / c.left_unflushed));

    failing_folder.clear();
    flushed_folders.clear();
    ASSERT_TRUE(create_directories_flushed(base / "a" / "b" / "c", base));
    // Every folder below the program's own one was flushed into its parent, in order;
    // nothing above it was opened.
    EXPECT_EQ(flushed_folders, (std::vector<std::filesystem::path>{base, base / "a", base / "a" / "b"}));
  }
}

// The folders above the program's own one are the user's: the one that holds it is
// opened to take its entry, the others already there are never opened, whether they may
// be listed or flushed or not; one the call makes is flushed into its parent like the
// program's own folders. The program's own folder is opened first to keep a handle of it.
TEST(Files, TheUsersFoldersAreOpenedOnlyToTakeTheProgramsOwnOrOneMadeNow) {
  struct Layout {
    const char* name;
    const char* existing;              // below the test folder, there before the call
    std::vector<const char*> opened;   // below the test folder, in order
  };
  const std::vector<Layout> layouts{
      {"everything there", "home/data/NORVA/journal",
       {"home/data/NORVA", "home/data", "home/data/NORVA", "home/data/NORVA/journal"}},
      {"the program's folders missing", "home/data",
       {"home/data/NORVA", "home/data", "home/data/NORVA", "home/data/NORVA/journal"}},
      {"the user's data folder missing too", "home",
       {"home", "home/data/NORVA", "home/data", "home/data/NORVA", "home/data/NORVA/journal"}},
  };
  for (const bool flush_fails_above : {false, true}) {
    for (const auto& layout : layouts) {
      SCOPED_TRACE(std::string(layout.name) +
                   (flush_fails_above ? ", above it one that cannot flush" : ", above it one that cannot be listed"));
      test::TempDir dir;
      const auto base = std::filesystem::canonical(dir.path());
      std::filesystem::create_directories(base / layout.existing);
      testing::ScopedSystemCalls staged(test::FolderFaults::calls());
      (flush_fails_above ? test::FolderFaults::unflushable : test::FolderFaults::unlistable) = base;
      const auto data = base / "home" / "data";
      ASSERT_TRUE(create_directories_flushed(data / "NORVA" / "journal" / "scope", data / "NORVA"));
      std::vector<std::filesystem::path> expected;
      for (const char* f : layout.opened) expected.push_back(base / f);
      EXPECT_EQ(test::FolderFaults::opened, expected);
    }
  }
}

// A file system that gives a new folder the number of the one it replaced, even while a
// handle of the old one is open (as a network file system may): the identity read of the
// folder numbered `given` reports `reused` instead, at its path and through a handle.
struct ReusedNumber {
  static inline dev_t device = 0;
  static inline ino_t given = 0;  // 0: none renumbered
  static inline ino_t reused = 0;
  static void renumber(struct stat* st) {
    if (given != 0 && st->st_dev == device && st->st_ino == given) st->st_ino = reused;
  }
  static int stat(const char* path, struct stat* st) {
    const int rc = ::stat(path, st);
    if (rc == 0) renumber(st);
    return rc;
  }
  static int fstat(int fd, struct stat* st) {
    const int rc = ::fstat(fd, st);
    if (rc == 0) renumber(st);
    return rc;
  }
};

// Start-up makes the program's folder private and flushes nothing: whoever made it, the
// next call puts its entry in the user's folder on disk, and later calls leave the
// user's folder alone while the program's folder is the same one. A flush that failed,
// or a folder made again in its place, sends the next call to the user's folder again,
// also when the new folder has the old one's inode number.
TEST(Files, TheProgramsOwnFolderIsFlushedIntoTheUsersWhoeverMadeIt) {
  test::TempDir dir;
  const auto base = std::filesystem::canonical(dir.path());
  const auto data = base / "data";
  const auto norva = data / "NORVA";
  std::filesystem::create_directories(data);
  const auto start_up = [&] { ASSERT_TRUE(create_private_directory(norva)); };
  // Another folder in its place: made while the first is still there, so never the same.
  const auto made_again = [&] {
    std::filesystem::rename(norva, data / "NORVA.old");
    start_up();
    std::filesystem::remove_all(data / "NORVA.old");
  };
  // Removed with all it holds, then made again by start-up: ext4 would give the new
  // folder the old number, were the old one not held.
  const auto removed_and_made_again = [&] {
    std::filesystem::remove_all(norva);
    start_up();
  };
  const auto given_the_old_number = [&] {
    struct stat old {};
    ASSERT_EQ(::stat(norva.c_str(), &old), 0);
    removed_and_made_again();
    struct stat now {};
    ASSERT_EQ(::stat(norva.c_str(), &now), 0);
    ReusedNumber::device = now.st_dev;
    ReusedNumber::given = now.st_ino;
    ReusedNumber::reused = old.st_ino;
  };
  struct Call {
    const char* name;
    std::function<void()> before;
    bool data_unflushable;
    bool ok;
    std::vector<std::filesystem::path> opened;
  };
  // The first folder opened is the program's own, for the handle kept of it.
  const std::vector<Call> calls{
      {"after start-up made it", start_up, false, true, {norva, data, norva, norva / "journal"}},
      {"the next call", nullptr, false, true, {norva, norva / "journal"}},
      {"made again, the user's folder cannot flush", made_again, true, false, {norva, data}},
      {"the call after that failure", nullptr, false, true, {norva, data, norva, norva / "journal"}},
      {"and the next", nullptr, false, true, {norva, norva / "journal"}},
      {"removed and made again", removed_and_made_again, false, true, {norva, data, norva, norva / "journal"}},
      {"the call after it", nullptr, false, true, {norva, norva / "journal"}},
      {"removed and made again with the old number", given_the_old_number, false, true,
       {norva, data, norva, norva / "journal"}},
      {"the call after that", nullptr, false, true, {norva, norva / "journal"}},
  };
  ReusedNumber::given = 0;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    auto staged_calls = test::FolderFaults::calls();
    staged_calls.stat = ReusedNumber::stat;
    staged_calls.fstat = ReusedNumber::fstat;
    testing::ScopedSystemCalls staged(staged_calls);
    if (c.data_unflushable) test::FolderFaults::unflushable = data;
    EXPECT_EQ(create_directories_flushed(norva / "journal" / "scope", norva).has_value(), c.ok);
    EXPECT_EQ(test::FolderFaults::opened, c.opened);
  }
  ReusedNumber::given = 0;
}

TEST(Files, PrivateFoldersAreMadeForTheirOwnerAlone) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // the folder's mode before the call; none: missing
    mode_t umask;
  };
  for (const auto& c : {Case{"missing, under umask 022", std::nullopt, 022},
                        Case{"missing, under umask 0", std::nullopt, 0},
                        Case{"there and open to all", 0755, 022}, Case{"there and writable by all", 0777, 0},
                        Case{"there and private", 0700, 022}, Case{"there and read-only to its owner", 0500, 022},
                        Case{"there with the setgid bit", 02750, 022}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto folder = dir / "parent" / "NORVA";
    if (c.existing) {
      std::filesystem::create_directories(folder);
      ASSERT_EQ(::chmod(folder.c_str(), *c.existing), 0);
    }
    const mode_t before = ::umask(c.umask);
    auto made = create_private_directory(folder);
    ::umask(before);
    ASSERT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (!c.existing) {
      // A parent it had to make is private too.
      ASSERT_EQ(::stat((dir / "parent").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u);
    }
  }
}

int chmod_refused(int, mode_t) {
  errno = EPERM;
  return -1;
}
int chmod_without_effect(int, mode_t) { return 0; }

// A folder on a file system without Unix modes (vfat) keeps the mode its mount gives
// it: chmod is refused, or taken without effect. The diagnostics' rule keeps such a
// folder while no other user can write into it; start-up's rule refuses a folder that
// chmod refused, as it always did.
TEST(Files, AFolderWhoseModeCannotBeNarrowedIsKeptOnlyWhileNoOneElseWrites) {
  struct Case {
    const char* name;
    mode_t mode;
    int (*fchmod)(int, mode_t);
    bool kept;
  };
  const Case cases[] = {
      {"0755, chmod refused", 0755, chmod_refused, true},
      {"0755, chmod without effect", 0755, chmod_without_effect, true},
      {"0750, chmod refused", 0750, chmod_refused, true},
      {"0777, chmod refused", 0777, chmod_refused, false},
      {"0777, chmod without effect", 0777, chmod_without_effect, false},
      {"0770, chmod without effect", 0770, chmod_without_effect, false},
      {"0702, chmod refused", 0702, chmod_refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto folder = dir / "mounted";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    testing::SystemCalls fixed_modes;
    fixed_modes.fchmod = c.fchmod;
    testing::ScopedSystemCalls staged(fixed_modes);
    auto held = open_private_directory(folder, Unnarrowable::keep_if_none_else_writes);
    EXPECT_EQ(held.has_value(), c.kept);
    if (!held) {
      EXPECT_EQ(held.error(), FileError::io);
    }
    if (c.fchmod == chmod_refused) {
      EXPECT_EQ(create_private_directory(folder), std::unexpected(FileError::io));
    }
    EXPECT_EQ(mode_of(folder), c.mode);
  }
}

// The handle is of the folder that passed the checks: it still names that folder after
// another was put at its path.
TEST(Files, APrivateFoldersHandleStaysWithTheFolderChecked) {
  test::TempDir dir;
  auto held = open_private_directory(dir / "NORVA");
  ASSERT_TRUE(held);
  EXPECT_TRUE(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC);
  std::filesystem::rename(dir / "NORVA", dir / "away");
  std::filesystem::create_directory(dir / "NORVA");
  ASSERT_TRUE(replace_at(held->get(), "file", "file.tmp", "bytes"));
  EXPECT_EQ(test::read_file(dir / "away" / "file"), "bytes");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "NORVA"));
  auto listing = list_directory(held->get());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->front().name, "file");
  // The listing read through a description of its own: the handle lists again.
  listing = list_directory(held->get());
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), 1u);
}

TEST(Files, PrivateFoldersRefuseWhatIsNotTheirs) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  EXPECT_EQ(create_private_directory(dir / "file"), std::unexpected(FileError::exists));
  EXPECT_EQ(create_private_directory(dir / "file" / "NORVA"), std::unexpected(FileError::exists));
  // A link the user placed leads elsewhere: that folder is not narrowed.
  std::filesystem::create_directories(dir / "elsewhere");
  ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "link");
  EXPECT_EQ(create_private_directory(dir / "link"), std::unexpected(FileError::is_link));
  struct stat elsewhere {};
  ASSERT_EQ(::stat((dir / "elsewhere").c_str(), &elsewhere), 0);
  EXPECT_EQ(elsewhere.st_mode & 07777, 0755u);
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to stage";
  const auto foreign = dir / "foreign";
  std::filesystem::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
  EXPECT_EQ(create_private_directory(foreign), std::unexpected(FileError::not_regular));
  struct stat st {};
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace norva::files
