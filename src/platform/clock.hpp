#pragma once
// Wall-clock milliseconds since 1970 for receipts and file names. Tests can replace the
// clock to see what happens before 1970 or at a fixed instant.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace norva::clock {

// Whole milliseconds since 1970-01-01T00:00:00Z; none when the clock reads earlier.
std::optional<std::uint64_t> unix_millis_now();
// "unix-ms:" followed by the decimal number.
std::string format_unix_ms(std::uint64_t millis);

using Source = std::function<std::chrono::system_clock::time_point()>;
// Replaces the clock for the whole process; an empty function restores the real one.
void set_source_for_testing(Source source);

}  // namespace norva::clock
