#pragma once
// A seam for tests: the system calls of the files layer whose failures cannot be
// staged on a real disk (a listing that breaks off, a write that takes nothing, a mode
// that cannot be changed), that show the order of the flushes, and that read a folder's
// identity, which a file system may give a new folder that took the place of an old
// one. Never replaced outside tests.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

namespace norva::files::testing {

inline int open_file(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

struct SystemCalls {
  // Opens a folder to flush it, or to keep a handle of the program's own folder.
  int (*open)(const char* path, int flags, mode_t mode) = open_file;
  ssize_t (*write)(int fd, const void* data, std::size_t size) = ::write;
  int (*fsync)(int fd) = ::fsync;
  dirent* (*readdir)(DIR* dir) = ::readdir;
  int (*fstatat)(int dir_fd, const char* name, struct stat* st, int flags) = ::fstatat;
  // Examine a folder found where one is to be made, and the handle kept of the program's
  // own folder: the two identities compared to tell whether it is still the same.
  int (*stat)(const char* path, struct stat* st) = ::stat;
  int (*fstat)(int fd, struct stat* st) = ::fstat;
  // Narrows a private folder: a file system without Unix modes (vfat) refuses the change
  // or takes it without effect.
  int (*fchmod)(int fd, mode_t mode) = ::fchmod;
};

// Takes effect for every thread; a default-constructed SystemCalls restores the real ones.
void set_system_calls(const SystemCalls& replacement);

// Replaces the calls for one scope.
class ScopedSystemCalls {
 public:
  explicit ScopedSystemCalls(const SystemCalls& replacement) { set_system_calls(replacement); }
  ~ScopedSystemCalls() { set_system_calls(SystemCalls{}); }
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;
};

}  // namespace norva::files::testing
