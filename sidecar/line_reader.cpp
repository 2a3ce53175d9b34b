#include "sidecar/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace norva::sidecar {

std::expected<std::string, LineError> LineReader::next(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
      if (pos > max_line_) return std::unexpected(LineError::too_long);
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 1);
      return line;
    }
    if (buffer_.size() > max_line_) return std::unexpected(LineError::too_long);
    if (eof_) {
      if (buffer_.empty()) return std::unexpected(LineError::end_of_input);
      std::string line;
      line.swap(buffer_);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(LineError::timeout);
    pollfd p{fd_, POLLIN, 0};
    int wait_ms = left.count() > 1000 ? 1000 : static_cast<int>(left.count());
    int r = poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LineError::read_failed);
    }
    if (r == 0) continue;
    char chunk[16384];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(LineError::read_failed);
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace norva::sidecar
