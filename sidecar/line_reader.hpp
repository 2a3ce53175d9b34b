#pragma once
// Lines from a pipe, each bounded, read with a deadline so that a silent peer can
// never hold the sidecar past its own time limits.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace norva::sidecar {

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
