#include "codex_control/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codex_control/control_channel.hpp"
#include "support/test_support.hpp"

namespace norva::codex {
namespace {

void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DiagnosticsFolder, PrunesToTheFifteenNewest) {
  struct Case {
    int matching;
    int expected_deleted;
  };
  for (const auto& c : {Case{20, 5}, Case{15, 0}, Case{16, 1}}) {
    test::TempDir dir;
    for (int i = 0; i < c.matching; ++i) {
      // Names sort the other way round from their ages.
      const auto path = dir / ("native-1-" + std::to_string(100 - i) + ".json");
      test::write_file(path, "{}");
      set_mtime(path, 1000000 + i);
    }
    test::write_file(dir / "native-1-5.tmp", "left over");
    test::write_file(dir / "other-1-5.json", "not ours");
    set_mtime(dir / "native-1-5.tmp", 1);
    set_mtime(dir / "other-1-5.json", 1);
    auto file = open_codex_diagnostics(dir.path());
    ASSERT_TRUE(file);
    const auto names = names_in(dir.path());
    EXPECT_EQ(names.size(), static_cast<std::size_t>(c.matching - c.expected_deleted + 1 + 2));
    for (int i = 0; i < c.matching; ++i) {
      const bool kept = std::find(names.begin(), names.end(), "native-1-" + std::to_string(100 - i) + ".json") !=
                        names.end();
      EXPECT_EQ(kept, i >= c.expected_deleted) << c.matching << " " << i;
    }
    const auto own = file->path.filename().string();
    EXPECT_TRUE(own.starts_with("native-" + std::to_string(::getpid()) + "-")) << own;
    EXPECT_TRUE(own.ends_with(".json"));
  }
}

TEST(DiagnosticsFolder, SymbolicLinkIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_symlink(dir / "real", dir / "codex-diagnostics-v1");
  EXPECT_EQ(open_codex_diagnostics(dir / "codex-diagnostics-v1").error(), kDiagnosticsUnavailable);
  EXPECT_TRUE(names_in(dir / "real").empty());
  test::write_file(dir / "file", "x");
  EXPECT_EQ(open_codex_diagnostics(dir / "file").error(), kDiagnosticsUnavailable);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The files name the user, the device and the session: the program's roaming folder and
// the diagnostics folder in it are private to the user before the first file is written,
// whatever the umask.
TEST(DiagnosticsFolder, TheProgramsRoamingFolderIsPrivate) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "left open by an earlier release" : "made now");
    test::TempDir dir;
    test::ScopedEnv roaming("XDG_CONFIG_HOME", (dir / "config").string());
    if (existing) {
      std::filesystem::create_directories(dir / "config" / "NORVA" / "codex-diagnostics-v1");
      ASSERT_EQ(::chmod((dir / "config" / "NORVA").c_str(), 0755), 0);
      ASSERT_EQ(::chmod((dir / "config" / "NORVA" / "codex-diagnostics-v1").c_str(), 0755), 0);
    }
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
  test::RootOnlyRows root_rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (root_rows.cannot_run(c.diagnostics == Diagnostics::other_users)) continue;
    test::TempDir dir;
    test::ScopedEnv roaming("XDG_CONFIG_HOME", (dir / "config").string());
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "dotfiles" / "norva");
    std::filesystem::create_directories(dir / "elsewhere");
    ASSERT_EQ(::chmod((dir / "dotfiles" / "norva").c_str(), 0750), 0);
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
        std::filesystem::create_directory_symlink(dir / "elsewhere", diagnostics);
        break;
      case Diagnostics::other_users:
        std::filesystem::create_directories(diagnostics);
        ASSERT_EQ(::chown(diagnostics.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(diagnostics.c_str(), 0777), 0);
        break;
    }
    const mode_t before = ::umask(022);
    auto file = open_program_codex_diagnostics();
    ::umask(before);
    switch (c.diagnostics) {
      case Diagnostics::missing:
      case Diagnostics::left_open:
        ASSERT_TRUE(file) << file.error().str();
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

TEST(DiagnosticsEvents, SixtyFiveEventsAndTheFirstFailure) {
  test::TempDir dir;
  auto file = open_codex_diagnostics(dir.path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(record_codex_diagnostics_event(*file, "request_end", Json{{"id", 1}}, "connector_first_one"));
  ASSERT_TRUE(record_codex_diagnostics_event(*file, "request_end", Json{{"id", 2}}, "connector_second_one"));
  for (int i = 3; i <= 64; ++i) ASSERT_TRUE(record_codex_diagnostics_event(*file, "tick", Json{{"i", i}}));
  // 65 events so far: "native_start" has left.
  auto doc = Json::parse(test::read_file(file->path));
  ASSERT_EQ(doc["events"].size(), 64u);
  EXPECT_EQ(doc["events"][0]["event"], "request_end");
  ASSERT_TRUE(record_codex_diagnostics_event(*file, "tick", Json{{"i", 65}}));
  doc = Json::parse(test::read_file(file->path));
  EXPECT_EQ(doc["events"].size(), 64u);
  EXPECT_EQ(doc["events"][0]["fields"], Json({{"id", 2}}));
  EXPECT_EQ(doc["first_failure"]["code"], "connector_first_one");
  EXPECT_EQ(doc["first_failure"]["event"]["fields"], Json({{"id", 1}}));
}

TEST(DiagnosticsEvents, OversizedDocumentKeepsTheFileAsItWas) {
  test::TempDir dir;
  auto file = open_codex_diagnostics(dir.path());
  ASSERT_TRUE(file);
  const auto before = test::read_file(file->path);
  EXPECT_EQ(record_codex_diagnostics_event(*file, "big", Json{{"pad", std::string(kMaxDiagnosticsBytes, 'p')}})
                .error(),
            kDiagnosticsUnavailable);
  EXPECT_EQ(test::read_file(file->path), before);
  EXPECT_EQ(file->events.size(), 2u);  // the event stays in memory
}

TEST(DiagnosticsBinding, OnlyAcceptedValuesAreCopied) {
  CodexDiagnosticsFile file;
  refresh_diagnostics_binding(file, Json{{"tenant_id", "AAAAAAAA-0000-1111-2222-abcdefabcdef"},
                                          {"user_id", "gggggggg-0000-1111-2222-abcdefabcdef"},
                                          {"device_id", "0000"},
                                          {"run_id", 36},
                                          {"role", "admin"},
                                          {"case_id", "------------------------------------"}});
  EXPECT_EQ(file.binding, (Json{{"tenant_id", "AAAAAAAA-0000-1111-2222-abcdefabcdef"},
                                {"case_id", "------------------------------------"}}));
  refresh_diagnostics_binding(file, Json{{"tenant_id", "bad"}, {"role", "reviewer"}});
  EXPECT_EQ(file.binding["tenant_id"], "AAAAAAAA-0000-1111-2222-abcdefabcdef");
  EXPECT_EQ(file.binding["role"], "reviewer");
}

TEST(DiagnosticsFiles, HomePreparationFailure) {
  test::TempDir dir;
  {
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    ASSERT_TRUE(record_home_preparation_failure(Json{{"role", "owner"}}, "connector_home_locked"));
  }
  const auto folder = dir / "NORVA" / "codex-diagnostics-v1";
  const auto names = names_in(folder);
  ASSERT_EQ(names.size(), 1u);
  auto doc = Json::parse(test::read_file(folder / names[0]));
  ASSERT_EQ(doc["events"].size(), 2u);
  EXPECT_EQ(doc["events"][1]["event"], "home_preparation_failed");
  EXPECT_EQ(doc["first_failure"]["code"], "connector_home_locked");
  EXPECT_EQ(doc["binding"], Json({{"role", "owner"}}));

  test::write_file(dir / "a-file", "x");
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "a-file").string());
  EXPECT_EQ(record_home_preparation_failure(Json::object(), "connector_x_y").error(), kDiagnosticsUnavailable);
}

}  // namespace
}  // namespace norva::codex
