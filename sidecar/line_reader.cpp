/*
 * Waits on a pipe with poll until a deadline, and builds two things on that wait: a write that
 * pushes every byte through a non-blocking descriptor, and a reader that splits incoming bytes
 * into lines. Each calls wait_ready only when the descriptor has no room or no data, and turns a
 * timeout or failure into its own error kind. The reader keeps unread bytes between calls, so one
 * read can serve several lines.
 */
#include "sidecar/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace norva::sidecar {

WaitResult wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is cut to whole milliseconds, so less than one millisecond left counts as a
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return WaitResult::timeout;
    pollfd p{fd, events, 0};
    // Each poll waits at most one second; a poll that returns nothing loops back and works out the
    // time left again.
    int wait_ms = left.count() > 1000 ? 1000 : static_cast<int>(left.count());
    int r = poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::failed;
    }
    if (r > 0) return WaitResult::ready;
  }
}

std::expected<void, WriteError> write_all_by(int fd, std::string_view bytes,
                                             std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      switch (wait_ready(fd, POLLOUT, deadline)) {
        case WaitResult::ready:
          continue;
        case WaitResult::timeout:
          return std::unexpected(WriteError::timeout);
        case WaitResult::failed:
          return std::unexpected(WriteError::failed);
      }
    }
    // Any other result, including a write of zero bytes, counts as failed.
    return std::unexpected(WriteError::failed);
  }
  return {};
}

std::expected<std::string, LineError> LineReader::next(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
      // A line of exactly max_line_ bytes passes; with max_line_ 10, a feed at position 11 is too
      // long.
      if (pos > max_line_) return std::unexpected(LineError::too_long);
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 1);
      return line;
    }
    // With no feed in the buffer, more than max_line_ bytes fail at once, before anything more is
    // read.
    if (buffer_.size() > max_line_) return std::unexpected(LineError::too_long);
    if (eof_) {
      if (buffer_.empty()) return std::unexpected(LineError::end_of_input);
      std::string line;
      line.swap(buffer_);
      return line;
    }
    switch (wait_ready(fd_, POLLIN, deadline)) {
      case WaitResult::ready:
        break;
      case WaitResult::timeout:
        return std::unexpected(LineError::timeout);
      case WaitResult::failed:
        return std::unexpected(LineError::read_failed);
    }
    char chunk[16384];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(LineError::read_failed);
    }
    if (n == 0) {
      // The loop runs again so that buffered lines go out first; once the buffer is empty, the
      // next call reports end_of_input.
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace norva::sidecar
