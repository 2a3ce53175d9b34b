#pragma once
// Small fixtures shared by the test programs.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norva::test {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The process's umask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

// The permission bits of what is at `path` (not followed), or 0 when nothing is.
unsigned mode_of(const std::filesystem::path& path);

// The rows of a table that only root can stage (a folder of another user). Not run as
// root, such a row is passed over and noted; the test runs its other rows and then ends
// as skipped, which CTest shows:
//   if (root_rows.cannot_run(c.needs_root)) continue;
//   ...
//   if (root_rows.passed_over()) GTEST_SKIP() << test::RootOnlyRows::kReason;
class RootOnlyRows {
 public:
  static constexpr const char* kReason =
      "a row with a folder of another user needs root to stage it and did not run; the others ran";
  bool cannot_run(bool needs_root);
  bool passed_over() const { return passed_over_; }

 private:
  bool passed_over_ = false;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string stdin_text;
  std::chrono::milliseconds timeout{30000};
};

// Runs a program to its end (killed at the time-out), collecting its output.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

// The current environment as a map, to start a child with a few changes.
std::map<std::string, std::string> current_environment();

// The build folder and the source folder of this build (the environment variables
// NORVA_BUILD_DIR and NORVA_SOURCE_DIR override them).
std::filesystem::path build_dir();
std::filesystem::path source_dir();

// `bytes` random bytes as lower-case hexadecimal, for names no other test uses.
std::string random_hex(std::size_t bytes);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace norva::test
