/*
 * Tests for the diagnostics files written under a folder: opening one, writing events to it, and
 * filling in its binding. Opening prunes older "native-" documents by age and refuses links or
 * other users' folders in the diagnostics folder's place. It makes the program's own folders 0700
 * but leaves a folder reached through the user's link as it is. Each recorded event rewrites the
 * whole JSON document through a temporary name, with a cap on events and on size. A file that
 * stays open keeps writing into the folder it checked, even after that folder's name is moved
 * away.
 */
#include "codex_control/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codex_control/control_channel.hpp"
#include "platform/files_testing.hpp"
#include "support/test_support.hpp"

namespace norva::codex {
namespace {

// Sets both the access and the modification time to the same whole second. utimensat with flag 0
// follows links, and the ASSERT only ends this helper, not the calling test.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Returns bare file names sorted, so comparisons do not depend on directory order;
// std::filesystem::directory_iterator throws if the folder does not exist.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each row gives how many earlier "native-" documents exist and how many of the oldest must go.
// Fifteen of them stay beside the newly opened file.
TEST(DiagnosticsFolder, PrunesToTheFifteenNewest) {
  struct Case {
    int matching;
    int expected_deleted;
  };
  // Expected counts: 20 earlier files lose 5, 15 lose none, 16 lose 1.
  for (const auto& c : {Case{20, 5}, Case{15, 0}, Case{16, 1}}) {
    test::TempDir dir;
    for (int i = 0; i < c.matching; ++i) {
      // Names sort the other way round from their ages.
      const auto path = dir / ("native-1-" + std::to_string(100 - i) + ".json");
      test::write_file(path, "{}");
      set_mtime(path, 1000000 + i);
    }
    // A ".tmp" with the same prefix and an "other-" document, both older than everything else,
    // must survive: only "native-*.json" files are pruned.
    test::write_file(dir / "native-1-5.tmp", "left over");
    test::write_file(dir / "other-1-5.json", "not ours");
    set_mtime(dir / "native-1-5.tmp", 1);
    set_mtime(dir / "other-1-5.json", 1);
    auto file = open_codex_diagnostics(dir.path());
    ASSERT_TRUE(file);
    const auto names = names_in(dir.path());
    // Remaining earlier files, plus the one just opened, plus the two unrelated ones; for 20
    // matching that is 20 - 5 + 1 + 2 = 18.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(c.matching - c.expected_deleted + 1 + 2));
    for (int i = 0; i < c.matching; ++i) {
      const bool kept = std::find(names.begin(), names.end(), "native-1-" + std::to_string(100 - i) + ".json") !=
                        names.end();
      // Only the expected_deleted oldest go, e.g. with 16 files only i = 0 (mtime 1000000) is
      // removed.
      EXPECT_EQ(kept, i >= c.expected_deleted) << c.matching << " " << i;
    }
    const auto own = file->path.filename().string();
    // The opened file's name carries this process id between "native-" and the next dash.
    EXPECT_TRUE(own.starts_with("native-" + std::to_string(::getpid()) + "-")) << own;
    EXPECT_TRUE(own.ends_with(".json"));
  }
}

// A link standing at the folder's own name is refused, and nothing is created in the folder it
// points to; a plain file at that name is refused as well.
TEST(DiagnosticsFolder, SymbolicLinkIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_symlink(dir / "real", dir / "codex-diagnostics-v1");
  EXPECT_EQ(open_codex_diagnostics(dir / "codex-diagnostics-v1").error(), kDiagnosticsUnavailable);
  EXPECT_TRUE(names_in(dir / "real").empty());
  test::write_file(dir / "file", "x");
  EXPECT_EQ(open_codex_diagnostics(dir / "file").error(), kDiagnosticsUnavailable);
}

// Returns the permission bits including setuid, setgid and sticky, following links; 0 when stat
// fails.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The files name the user, the device and the session: the program's roaming folder and
// the diagnostics folder in it are private to the user before the first file is written,
// whatever the umask.
TEST(DiagnosticsFolder, TheProgramsRoamingFolderIsPrivate) {
  // Runs once with no folders yet and once with both folders already present at 0755.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "left open by an earlier release" : "made now");
    test::TempDir dir;
    // The program's roaming folder is taken from XDG_CONFIG_HOME, here config/NORVA.
    test::ScopedEnv roaming("XDG_CONFIG_HOME", (dir / "config").string());
    if (existing) {
      std::filesystem::create_directories(dir / "config" / "NORVA" / "codex-diagnostics-v1");
      ASSERT_EQ(::chmod((dir / "config" / "NORVA").c_str(), 0755), 0);
      ASSERT_EQ(::chmod((dir / "config" / "NORVA" / "codex-diagnostics-v1").c_str(), 0755), 0);
    }
    // With umask 022 a plain mkdir would give 0755, so 0700 can only come from explicit modes. The
    // umask is restored before the ASSERT so a failure cannot leave it changed.
    const mode_t before = ::umask(022);
    auto file = open_program_codex_diagnostics();
    ::umask(before);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path.parent_path(), dir / "config" / "NORVA" / "codex-diagnostics-v1");
    EXPECT_EQ(mode_of(dir / "config" / "NORVA"), 0700u);
    EXPECT_EQ(mode_of(dir / "config" / "NORVA" / "codex-diagnostics-v1"), 0700u);
  }
}

// A link the user put at the program's folder (into a folder of dotfiles) is theirs to
// point: the files go where it leads, and nothing there is narrowed. The diagnostics
// folder itself is the program's own wherever it lies, as start-up treats the program's
// folders: made 0700, or narrowed to it when it is the user's; a link in its place, or a
// folder of another user, is refused and nothing is written into it.
TEST(DiagnosticsFolder, TheUsersLinkAtTheProgramsRoamingFolderIsUsed) {
  // Rows cover whether "NORVA" is a link the user made and what stands at "codex-diagnostics-v1"
  // before the call.
  enum class Diagnostics { missing, left_open, linked, other_users };
  struct Case {
    const char* name;
    bool program_folder_linked;  // "NORVA" is a link into dotfiles/norva
    Diagnostics diagnostics;     // "codex-diagnostics-v1" before the call
  };
  const std::vector<Case> cases{
      {"the program's folder linked", true, Diagnostics::missing},
      {"the program's folder linked, the diagnostics folder left 0755 by the last release", true,
       Diagnostics::left_open},
      {"the program's folder linked, the diagnostics folder another user's", true, Diagnostics::other_users},
      {"the diagnostics folder linked", false, Diagnostics::linked},
      {"both linked", true, Diagnostics::linked},
      {"the diagnostics folder another user's", false, Diagnostics::other_users},
  };
  // Rows that need another owner are passed to cannot_run; the ones it rejects are skipped, and if
  // any were passed over the whole test is reported as skipped at the end.
  test::RootOnlyRows root_rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (root_rows.cannot_run(c.diagnostics == Diagnostics::other_users)) continue;
    test::TempDir dir;
    test::ScopedEnv roaming("XDG_CONFIG_HOME", (dir / "config").string());
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "dotfiles" / "norva");
    std::filesystem::create_directories(dir / "elsewhere");
    // The dotfiles folder is set to 0750, and the final check requires it to be exactly that
    // afterwards: following the user's link must not narrow its target.
    ASSERT_EQ(::chmod((dir / "dotfiles" / "norva").c_str(), 0750), 0);
    // The real folder the program folder resolves to, which is either the link target or
    // config/NORVA itself.
    const auto program_folder = c.program_folder_linked ? dir / "dotfiles" / "norva" : dir / "config" / "NORVA";
    if (c.program_folder_linked) {
      std::filesystem::create_directory_symlink(program_folder, dir / "config" / "NORVA");
    } else {
      std::filesystem::create_directories(program_folder);
    }
    const auto diagnostics = program_folder / "codex-diagnostics-v1";
    switch (c.diagnostics) {
      case Diagnostics::missing:
        break;
      case Diagnostics::left_open:
        std::filesystem::create_directories(diagnostics);
        ASSERT_EQ(::chmod(diagnostics.c_str(), 0755), 0);
        break;
      case Diagnostics::linked:
        // The diagnostics folder's name becomes a link to "elsewhere", which must stay empty.
        std::filesystem::create_directory_symlink(dir / "elsewhere", diagnostics);
        break;
      case Diagnostics::other_users:
        std::filesystem::create_directories(diagnostics);
        // Changing the owner to another uid needs privileges, which is why only root rows reach
        // this; the folder is also opened to everyone.
        ASSERT_EQ(::chown(diagnostics.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(diagnostics.c_str(), 0777), 0);
        break;
    }
    // Same umask handling as above: set to 022 around the call and restored before any assertion.
    const mode_t before = ::umask(022);
    auto file = open_program_codex_diagnostics();
    ::umask(before);
    switch (c.diagnostics) {
      case Diagnostics::missing:
      case Diagnostics::left_open:
        ASSERT_TRUE(file) << file.error().str();
        // Exactly one file, the newly opened document, and the folder narrowed from 0755 or
        // created at 0700.
        EXPECT_EQ(names_in(diagnostics).size(), 1u);
        EXPECT_EQ(mode_of(diagnostics), 0700u);
        break;
      case Diagnostics::linked:
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), kDiagnosticsUnavailable);
        EXPECT_TRUE(names_in(dir / "elsewhere").empty());
        break;
      case Diagnostics::other_users: {
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), kDiagnosticsUnavailable);
        // A refused folder of another owner gets no file, and its mode 0777 and its owner are left
        // as they were.
        EXPECT_TRUE(names_in(diagnostics).empty());
        struct stat st {};
        ASSERT_EQ(::stat(diagnostics.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        EXPECT_EQ(st.st_uid, 65534u);
        break;
      }
    }
    EXPECT_EQ(mode_of(dir / "dotfiles" / "norva"), 0750u);
  }
  if (root_rows.passed_over()) GTEST_SKIP() << test::RootOnlyRows::kReason;
}

// Replaces fchmod for the next test: every call fails with EPERM, so a folder keeps whatever mode
// it already had.
int chmod_refused(int, mode_t) {
  errno = EPERM;
  return -1;
}

// The user's link at "NORVA" may lead to a file system without Unix modes (vfat), whose
// folders keep the mode the mount gives them: the diagnostics folder there is used while
// no other user can write into it, and refused before anything is written otherwise.
TEST(DiagnosticsFolder, AFolderWhoseModeCannotBeNarrowedIsUsedOnlyWhileNoOneElseWrites) {
  struct Case {
    const char* name;
    mode_t mount_mode;
    bool used;
  };
  // With fchmod failing, 0755 (no other writers) is accepted and gets one file, while 0777 is
  // refused with nothing written.
  for (const auto& c : {Case{"closed to other writers", 0755, true}, Case{"open to all", 0777, false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto folder = dir / "mounted" / "codex-diagnostics-v1";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mount_mode), 0);
    // Only the fchmod entry of the system-call table is replaced; the table is installed for as
    // long as "staged" lives.
    files::testing::SystemCalls fixed_modes;
    fixed_modes.fchmod = chmod_refused;
    files::testing::ScopedSystemCalls staged(fixed_modes);
    auto file = open_codex_diagnostics(folder);
    EXPECT_EQ(file.has_value(), c.used);
    if (!file) {
      EXPECT_EQ(file.error(), kDiagnosticsUnavailable);
    }
    EXPECT_EQ(names_in(folder).size(), c.used ? 1u : 0u);
  }
}

// Parses the document and returns each entry's "event" name in stored order.
std::vector<std::string> event_names(const std::filesystem::path& file) {
  const Json document = Json::parse(test::read_file(file));
  std::vector<std::string> names;
  for (const auto& event : document["events"]) names.push_back(event["event"]);
  return names;
}

// The user's link at "NORVA" may lead into a folder that another local user can write
// to. That user may rename the checked diagnostics folder away and put a folder of
// theirs, or a link, at its name: the session's later events still go into the folder
// that was checked, and nothing goes into what was put in its place.
TEST(DiagnosticsFolder, WhatIsPutAtTheFoldersNameLaterGetsNothing) {
  enum class Planted { other_users_folder, open_folder, link };
  struct Case {
    const char* name;
    Planted planted;
  };
  const Case cases[] = {
      {"another user's folder, open to all", Planted::other_users_folder},
      {"a folder open to all", Planted::open_folder},
      {"a link to a folder open to all", Planted::link},
  };
  test::RootOnlyRows root_rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (root_rows.cannot_run(c.planted == Planted::other_users_folder)) continue;
    test::TempDir dir;
    test::ScopedEnv roaming("XDG_CONFIG_HOME", (dir / "config").string());
    // The user's link leads into a folder that any local user can write, so the diagnostics
    // folder's name there can be replaced.
    const auto shared = dir / "shared" / "norva";  // where the user's link leads, open to others
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directory_symlink(shared, dir / "config" / "NORVA");
    const auto diagnostics = shared / "codex-diagnostics-v1";

    const mode_t before = ::umask(022);
    auto file = open_program_codex_diagnostics();
    ::umask(before);
    ASSERT_TRUE(file);
    // Fills the binding before any event is written; the device id is accepted by
    // refresh_diagnostics_binding.
    refresh_diagnostics_binding(*file, Json{{"device_id", "dddddddd-dddd-dddd-dddd-dddddddddddd"}});
    ASSERT_TRUE(record_codex_diagnostics_event(*file, "sidecar_started", Json{{"pid", 1}}));
    // After the first write the diagnostics folder inside the shared folder is 0700.
    ASSERT_EQ(mode_of(diagnostics), 0700u);

    const auto renamed = shared / "renamed-away";
    // Acts out another user moving the checked folder away; the open file object still refers to
    // it.
    std::filesystem::rename(diagnostics, renamed);
    const auto theirs = dir / "theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    if (c.planted == Planted::link) {
      std::filesystem::create_directory_symlink(theirs, diagnostics);
    } else {
      std::filesystem::create_directory(diagnostics);
      ASSERT_EQ(::chmod(diagnostics.c_str(), 0777), 0);
      if (c.planted == Planted::other_users_folder) {
        ASSERT_EQ(::chown(diagnostics.c_str(), 65534, 65534), 0);
      }
    }

    // Writes made after the swap still report success.
    EXPECT_TRUE(record_codex_diagnostics_event(*file, "request_start", Json{{"id", 1}}));
    EXPECT_TRUE(record_codex_diagnostics_event(*file, "request_end", Json{{"id", 1}}));
    EXPECT_TRUE(record_codex_diagnostics_event(*file, "sidecar_closed", Json{{"exit_code", 0}}));

    EXPECT_TRUE(names_in(theirs).empty());
    EXPECT_TRUE(names_in(diagnostics).empty());
    // The moved folder holds only the session's document, with every event from "native_start",
    // written at open, to "sidecar_closed". Later writes followed the checked folder, not its old
    // name.
    ASSERT_EQ(names_in(renamed), std::vector<std::string>{file->path.filename().string()});
    EXPECT_EQ(event_names(renamed / file->path.filename()),
              (std::vector<std::string>{"native_start", "sidecar_started", "request_start", "request_end",
                                        "sidecar_closed"}));
    struct stat st {};
    // lstat inspects whatever is now at the name itself; its mode is compared only for planted
    // folders, not for the link.
    ASSERT_EQ(::lstat(diagnostics.c_str(), &st), 0);
    if (c.planted != Planted::link) {
      EXPECT_EQ(st.st_mode & 07777, 0777u) << "what was put there is not the program's to narrow";
    }
  }
  if (root_rows.passed_over()) GTEST_SKIP() << test::RootOnlyRows::kReason;
}

// The event list keeps the latest 64; the fourth argument is a failure code, and first_failure
// keeps the earliest one.
TEST(DiagnosticsEvents, SixtyFiveEventsAndTheFirstFailure) {
  test::TempDir dir;
  auto file = open_codex_diagnostics(dir.path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(record_codex_diagnostics_event(*file, "request_end", Json{{"id", 1}}, "connector_first_one"));
  ASSERT_TRUE(record_codex_diagnostics_event(*file, "request_end", Json{{"id", 2}}, "connector_second_one"));
  // native_start, two request_end events and ticks 3..64 make 65 events.
  for (int i = 3; i <= 64; ++i) ASSERT_TRUE(record_codex_diagnostics_event(*file, "tick", Json{{"i", i}}));
  // 65 events so far: "native_start" has left.
  auto doc = Json::parse(test::read_file(file->path));
  // One event over the cap, so native_start was dropped and request_end with id 1 now leads.
  ASSERT_EQ(doc["events"].size(), 64u);
  EXPECT_EQ(doc["events"][0]["event"], "request_end");
  // The 66th event pushes out request_end id 1 as well, so id 2 leads.
  ASSERT_TRUE(record_codex_diagnostics_event(*file, "tick", Json{{"i", 65}}));
  doc = Json::parse(test::read_file(file->path));
  EXPECT_EQ(doc["events"].size(), 64u);
  EXPECT_EQ(doc["events"][0]["fields"], Json({{"id", 2}}));
  // first_failure still holds the first code and its event's fields, even though that event has
  // left the list.
  EXPECT_EQ(doc["first_failure"]["code"], "connector_first_one");
  EXPECT_EQ(doc["first_failure"]["event"]["fields"], Json({{"id", 1}}));
}

// Whatever stands at the temporary name of a write (the leftover of an earlier one, a
// second name of a file another user may read, a link) is never written through, and
// the write goes on.
TEST(DiagnosticsEvents, NothingGoesThroughWhatStandsAtTheTemporaryName) {
  // Each row plants something at the temporary name before a write: a stale file, a hard link to
  // another file, a link to a readable file, or a link to a name that does not exist.
  enum class Planted { leftover, second_name, link, dangling_link };
  struct Case {
    const char* name;
    Planted planted;
  };
  const Case cases[] = {
      {"a temporary file left by an earlier write", Planted::leftover},
      {"a second name of a file others may read", Planted::second_name},
      {"a link to a file others may read", Planted::link},
      {"a link to a name not yet taken", Planted::dangling_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::filesystem::create_directories(dir / "elsewhere");
    const auto readable = dir / "elsewhere" / "readable";
    test::write_file(readable, "theirs");
    ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
    auto file = open_codex_diagnostics(dir / "diagnostics");
    ASSERT_TRUE(file);
    // The temporary name is the document's path with ".json" replaced by ".tmp".
    auto temp = file->path;
    temp.replace_extension(".tmp");
    switch (c.planted) {
      case Planted::leftover:
        test::write_file(temp, "half a document");
        break;
      case Planted::second_name:
        std::filesystem::create_hard_link(readable, temp);
        break;
      case Planted::link:
        std::filesystem::create_symlink(readable, temp);
        break;
      case Planted::dangling_link:
        std::filesystem::create_symlink(dir / "elsewhere" / "new", temp);
        break;
    }
    // The write must succeed despite what was planted.
    EXPECT_TRUE(record_codex_diagnostics_event(*file, "sidecar_started", Json{{"pid", 1}}));
    // The planted file or link target keeps its contents, and the dangling link's target is never
    // created.
    EXPECT_EQ(test::read_file(readable), "theirs");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "new"));
    // Afterwards the folder holds only the document; the planted temporary entry is gone. The
    // document has mode 0600 and both events.
    EXPECT_EQ(names_in(dir / "diagnostics"), std::vector<std::string>{file->path.filename().string()});
    EXPECT_EQ(event_names(file->path), (std::vector<std::string>{"native_start", "sidecar_started"}));
    EXPECT_EQ(mode_of(file->path), 0600u);
  }
}

TEST(DiagnosticsEvents, OversizedDocumentKeepsTheFileAsItWas) {
  test::TempDir dir;
  auto file = open_codex_diagnostics(dir.path());
  ASSERT_TRUE(file);
  const auto before = test::read_file(file->path);
  // The padding alone is kMaxDiagnosticsBytes, so the serialized document is over the limit; the
  // write fails with kDiagnosticsUnavailable.
  EXPECT_EQ(record_codex_diagnostics_event(*file, "big", Json{{"pad", std::string(kMaxDiagnosticsBytes, 'p')}})
                .error(),
            kDiagnosticsUnavailable);
  // A refused write leaves the file byte for byte as it was.
  EXPECT_EQ(test::read_file(file->path), before);
  EXPECT_EQ(file->events.size(), 2u);  // the event stays in memory
}

TEST(DiagnosticsBinding, OnlyAcceptedValuesAreCopied) {
  CodexDiagnosticsFile file;
  // Of these six values only tenant_id and case_id survive; the others, including a role of
  // "admin" and a numeric run_id, are dropped.
  refresh_diagnostics_binding(file, Json{{"tenant_id", "AAAAAAAA-0000-1111-2222-abcdefabcdef"},
                                          {"user_id", "gggggggg-0000-1111-2222-abcdefabcdef"},
                                          {"device_id", "0000"},
                                          {"run_id", 36},
                                          {"role", "admin"},
                                          {"case_id", "------------------------------------"}});
  EXPECT_EQ(file.binding, (Json{{"tenant_id", "AAAAAAAA-0000-1111-2222-abcdefabcdef"},
                                {"case_id", "------------------------------------"}}));
  // A refresh merges into the existing binding: the rejected "bad" tenant does not erase the
  // earlier one, while "reviewer" is accepted as a role.
  refresh_diagnostics_binding(file, Json{{"tenant_id", "bad"}, {"role", "reviewer"}});
  EXPECT_EQ(file.binding["tenant_id"], "AAAAAAAA-0000-1111-2222-abcdefabcdef");
  EXPECT_EQ(file.binding["role"], "reviewer");
}

TEST(DiagnosticsFiles, HomePreparationFailure) {
  test::TempDir dir;
  {
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    // The variable is scoped so it is unset before the folder is read; the call makes
    // NORVA/codex-diagnostics-v1 under it.
    ASSERT_TRUE(record_home_preparation_failure(Json{{"role", "owner"}}, "connector_home_locked"));
  }
  const auto folder = dir / "NORVA" / "codex-diagnostics-v1";
  const auto names = names_in(folder);
  ASSERT_EQ(names.size(), 1u);
  // The new document holds native_start and then home_preparation_failed, with the code recorded
  // as first_failure and the binding kept.
  auto doc = Json::parse(test::read_file(folder / names[0]));
  ASSERT_EQ(doc["events"].size(), 2u);
  EXPECT_EQ(doc["events"][1]["event"], "home_preparation_failed");
  EXPECT_EQ(doc["first_failure"]["code"], "connector_home_locked");
  EXPECT_EQ(doc["binding"], Json({{"role", "owner"}}));

  // When XDG_CONFIG_HOME names a plain file no folder can be made under it, so the call fails with
  // kDiagnosticsUnavailable.
  test::write_file(dir / "a-file", "x");
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "a-file").string());
  EXPECT_EQ(record_home_preparation_failure(Json::object(), "connector_x_y").error(), kDiagnosticsUnavailable);
}

}  // namespace
}  // namespace norva::codex
