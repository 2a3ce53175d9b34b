#pragma once
// Folders that the files layer cannot open or flush, staged through its seam: one that
// may be entered but not listed (as a 0711 folder of another user), and one on a file
// system that cannot flush a folder. Every folder the files layer opens (to flush it, or
// to keep a handle of the program's own folder) is recorded.
#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files_testing.hpp"

namespace norva::test {

struct FolderFaults {
  static inline std::filesystem::path unlistable;   // empty: none
  static inline std::filesystem::path unflushable;  // empty: none
  static inline std::vector<std::filesystem::path> opened;

  static int open(const char* path, int flags, mode_t mode) {
    opened.emplace_back(path);
    if (!unlistable.empty() && opened.back() == unlistable) {
      errno = EACCES;
      return -1;
    }
    return ::open(path, flags, mode);
  }
  static int fsync(int fd) {
    std::error_code ec;
    const auto folder = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && !unflushable.empty() && folder == unflushable) {
      errno = EINVAL;
      return -1;
    }
    return ::fsync(fd);
  }
  // The seam's calls with these faults, and none staged yet.
  static files::testing::SystemCalls calls() {
    unlistable.clear();
    unflushable.clear();
    opened.clear();
    files::testing::SystemCalls c;
    c.open = open;
    c.fsync = fsync;
    return c;
  }
};

}  // namespace norva::test
