/*
 * Reads the wall clock, either the real one or a test source, under one mutex, and reports whole
 * milliseconds since 1970.
 */
#include "platform/clock.hpp"

#include <mutex>

namespace norva::clock {
namespace {
std::mutex g_mutex;
Source& source() {
  static Source s;
  return s;
}
}  // namespace

void set_source_for_testing(Source s) {
  std::lock_guard lock(g_mutex);
  source() = std::move(s);
}

std::optional<std::uint64_t> unix_millis_now() {
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard lock(g_mutex);
    now = source() ? source()() : std::chrono::system_clock::now();
  }
  // Compared before truncation: a fraction of a millisecond before 1970 would
  // otherwise round to 0.
  if (now < std::chrono::system_clock::time_point{}) return std::nullopt;
  // Truncates toward zero, so 1.9 ms after the epoch reads as 1.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return static_cast<std::uint64_t>(ms);
}

// For example, 1500 gives "unix-ms:1500".
std::string format_unix_ms(std::uint64_t millis) { return "unix-ms:" + std::to_string(millis); }

}  // namespace norva::clock
