/*
 * Takes the single-instance lock by opening the lock file, taking a non-blocking exclusive flock,
 * and storing the descriptor in a process-wide atomic; only the first stored descriptor counts.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>

#include "platform/files.hpp"

namespace norva::platform {
namespace {
std::atomic<int> g_lock_fd{-1};
}

bool acquire_instance_lock(const std::filesystem::path& lock_file) {
  if (!files::create_directories(lock_file.parent_path())) return false;
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  int expected = -1;
  if (!g_lock_fd.compare_exchange_strong(expected, fd)) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace norva::platform
