// The journal on a disk that fails: failures staged through the files layer's seam are
// reported, never taken for success, and new folders are flushed before they are used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "customer_journal/journal_fixture.hpp"
#include "customer_journal/journal_states.hpp"
#include "platform/files.hpp"
#include "platform/files_testing.hpp"

namespace norva::customer::testing {
namespace {

namespace fs = std::filesystem;
using files::testing::ScopedSystemCalls;
using files::testing::SystemCalls;
using fixture::valid_turn;

const Json kReply = Json{{"content", Json{{"output", Json::array()}, {"model", "gpt-5.6-sol"}}},
                         {"input_tokens", 10},
                         {"output_tokens", 5},
                         {"served_provider_model_revision", nullptr},
                         {"provider_reported_model_identifier", "gpt-5.6-sol"},
                         {"cost_known", false},
                         {"estimated_customer_cost", nullptr},
                         {"currency", nullptr}};

ssize_t write_nothing(int, const void*, std::size_t) { return 0; }
dirent* listing_breaks_off(DIR*) {
  errno = EIO;
  return nullptr;
}
int examining_fails(int, const char*, struct stat*, int) {
  errno = EIO;
  return -1;
}

std::vector<std::string> entry_files(const fs::path& folder, const std::string& id) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    const auto name = item.path().filename().string();
    if (name.starts_with(id) || name.starts_with("." + id)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(JournalTest, RetirementReportsAListingItCouldNotComplete) {
  struct Case {
    const char* name;
    SystemCalls calls;
  };
  SystemCalls breaks_off;
  breaks_off.readdir = listing_breaks_off;
  SystemCalls unexamined;
  unexamined.fstatat = examining_fails;
  int n = 0;
  for (const auto& c : {Case{"the listing breaks off", breaks_off}, Case{"an entry cannot be examined", unexamined}}) {
    SCOPED_TRACE(c.name);
    auto e = open(valid_turn(++n));
    ASSERT_TRUE(mark_turn_started(e));
    ASSERT_TRUE(mark_turn_completed(e, kReply));
    {
      ScopedSystemCalls faults(c.calls);
      EXPECT_EQ(code_of(retire_turn(e, std::nullopt)), "connector_journal_io_failed");
    }
    // The reply is still on disk, the entry already retired; the next retirement,
    // on a sound disk, finishes the clean-up.
    const std::string id = e.entry_id;
    EXPECT_EQ(entry_files(e.scope_folder, id),
              (std::vector<std::string>{id + ".completed", id + ".retired", id + ".started"}));
    ASSERT_TRUE(retire_turn(e, std::nullopt));
    EXPECT_EQ(entry_files(e.scope_folder, id), std::vector<std::string>{id + ".retired"});
  }
}

TEST_F(JournalTest, AWriteThatTakesNoBytesFailsAndLeavesNothing) {
  auto e = open(valid_turn(1));
  {
    SystemCalls full;
    full.write = write_nothing;
    ScopedSystemCalls faults(full);
    EXPECT_EQ(code_of(mark_turn_started(e)), "connector_journal_io_failed");
  }
  EXPECT_TRUE(entry_files(e.scope_folder, e.entry_id).empty());
  auto state = journal_entry_state(e);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, JournalEntryState::Kind::fresh);
}

// What each flush reached: a folder's path, or "file in " and the folder of a file.
std::vector<std::string>* flushes = nullptr;
// A folder whose flush fails (none when empty); it is not recorded.
fs::path unflushable;
int recording_fsync(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  struct stat st {};
  if (n > 0 && ::fstat(fd, &st) == 0) {
    const fs::path path(std::string(target, static_cast<std::size_t>(n)));
    if (!unflushable.empty() && path == unflushable) {
      errno = EIO;
      return -1;
    }
    flushes->push_back(S_ISDIR(st.st_mode) ? path.string() : "file in " + path.parent_path().string());
  }
  return ::fsync(fd);
}

TEST_F(JournalTest, NewFoldersAreFlushedIntoTheirParentsBeforeTheFirstPhaseFile) {
  std::vector<std::string> seen;
  flushes = &seen;
  SystemCalls recording;
  recording.fsync = recording_fsync;
  ScopedSystemCalls observe(recording);

  const fs::path base = fs::canonical(dir.path());
  ASSERT_FALSE(fs::exists(base / "data"));
  // Every folder the first call makes is flushed into its parent; the folders above the
  // test folder are the user's and never opened.
  const std::vector<std::string> folders = {
      base.string(),                                                     // data
      (base / "data").string(),                                          // NORVA
      (base / "data" / "NORVA").string(),                                // the journal root
      (base / "data" / "NORVA" / "customer-turn-receipts-v1").string(),  // the scope folder
  };
  auto e = open(valid_turn(1));
  ASSERT_TRUE(mark_turn_started(e));
  const fs::path scope = base / "data" / "NORVA" / "customer-turn-receipts-v1" / e.scope_folder.filename();
  std::vector<std::string> expected = folders;
  expected.push_back("file in " + scope.string());  // the started file
  expected.push_back(scope.string());               // its name
  EXPECT_EQ(seen, expected);

  // The program's own folders that exist are flushed again: an earlier call may have
  // made one and failed to flush it. The data folder and "NORVA" are not flushed into
  // their parents, which are the user's.
  seen.clear();
  auto again = open(valid_turn(2));
  expected.assign(folders.begin() + 2, folders.end());
  EXPECT_EQ(seen, expected);
  flushes = nullptr;
}

// Start-up makes "NORVA" private and flushes nothing. The journal's first command puts
// its entry in the user's data folder on disk all the same; one whose flush failed
// leaves it to the next command; once one has succeeded, a command opens only the two
// folders below "NORVA", until "NORVA" is removed and made again without a flush (ext4
// may give it the old inode number).
TEST_F(JournalTest, TheProgramsFolderIsFlushedIntoTheUsersDataFolderWhoeverMadeIt) {
  const fs::path base = fs::canonical(dir.path());
  const fs::path data = base / "data";
  fs::create_directories(data);  // the user's data folder, there as on every desktop
  ASSERT_TRUE(files::create_private_directory(data / "NORVA"));  // as start-up makes it

  std::vector<std::string> seen;
  flushes = &seen;
  SystemCalls recording;
  recording.fsync = recording_fsync;
  ScopedSystemCalls observe(recording);
  const fs::path norva = data / "NORVA";
  const fs::path root = norva / "customer-turn-receipts-v1";
  struct Command {
    const char* name;
    bool made_again;         // "NORVA" removed with all it holds and made again before
    bool data_folder_fails;  // the user's data folder cannot be flushed
    std::string code;        // of the open
    std::vector<std::string> flushed;
  };
  const std::vector<Command> commands{
      {"the first, on a disk that fails", false, true, "connector_journal_io_failed", {}},
      {"the next, on a sound disk", false, false, "ok", {data.string(), norva.string(), root.string()}},
      {"a later one", false, false, "ok", {norva.string(), root.string()}},
      {"one after NORVA was made again", true, false, "ok", {data.string(), norva.string(), root.string()}},
      {"and the one after it", false, false, "ok", {norva.string(), root.string()}},
  };
  int n = 0;
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    if (c.made_again) {
      fs::remove_all(norva);
      ASSERT_TRUE(files::create_private_directory(norva));
    }
    seen.clear();
    unflushable = c.data_folder_fails ? data : fs::path();
    EXPECT_EQ(code_of(open_customer_journal("openai_api", valid_turn(++n))), c.code);
    EXPECT_EQ(seen, c.flushed);
  }
  unflushable.clear();
  flushes = nullptr;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Start-up makes "NORVA" private. The user removes it during the run: the journal command
// that makes it again makes it as private, and the journal's folders in it too, whatever
// the umask; they do not wait for the next start-up. The user's data folder keeps its mode.
TEST_F(JournalTest, FoldersMadeAgainDuringARunArePrivate) {
  const fs::path data = dir.path() / "data";
  const fs::path norva = data / "NORVA";
  fs::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_TRUE(files::create_private_directory(norva));  // as start-up makes it
  const mode_t before = ::umask(022);
  auto first = open(valid_turn(1));
  ASSERT_TRUE(mark_turn_started(first));
  fs::remove_all(norva);
  auto again = open_customer_journal("openai_api", valid_turn(2));
  ::umask(before);
  ASSERT_TRUE(again) << again.error().str();
  EXPECT_TRUE(mark_turn_started(*again));
  EXPECT_EQ(mode_of(norva), 0700u);
  EXPECT_EQ(mode_of(norva / "customer-turn-receipts-v1"), 0700u);
  EXPECT_EQ(mode_of(again->scope_folder), 0700u);
  EXPECT_EQ(again->scope_folder.parent_path(), norva / "customer-turn-receipts-v1");
  EXPECT_EQ(mode_of(data), 0755u);
}

}  // namespace
}  // namespace norva::customer::testing
