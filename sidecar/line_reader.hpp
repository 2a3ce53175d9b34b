#pragma once
// Lines to and from a pipe, each read and write bounded by a deadline, so that a peer
// that goes silent or stops reading can never hold the sidecar past its own time limits.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace norva::sidecar {

enum class WaitResult { ready, timeout, failed };

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT; a hang-up or an error
// counts as ready, for the next read or write to report), at most until the deadline.
WaitResult wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

enum class WriteError { timeout, failed };

// Writes every byte to `fd`, which must be non-blocking, waiting for room in the pipe
// until the deadline at most.
std::expected<void, WriteError> write_all_by(int fd, std::string_view bytes,
                                             std::chrono::steady_clock::time_point deadline);

enum class LineError { timeout, end_of_input, too_long, read_failed };

class LineReader {
 public:
  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}
  // The next line without its line feed. At the end of input, the bytes after the
  // last line feed (if any) come back as a last line.
  std::expected<std::string, LineError> next(std::chrono::steady_clock::time_point deadline);

 private:
  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace norva::sidecar
