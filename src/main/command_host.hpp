#pragma once
// The headless command host: the real command table over JSON lines, for tests,
// benchmarks and the web UI's browser tests. Not shipped to users.
//
// In:  {"id":<any>,"cmd":"<name>","args":{...}}   (or "raw":"<base64>" for a byte payload)
// Out: {"id":..,"ok":<value>} | {"id":..,"err":<value>} | {"id":..,"progress":<message>}
// End of input is the close request of a window: once every reply is out it goes
// through the run-event handler like any other exit request.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "main/startup.hpp"

namespace norva::startup {

// Longest request line taken, line feed not counted: room for the largest argument a
// command accepts (a 4 MiB text written with every character escaped twice over, or
// the Base64 of a 4 MiB envelope) with margin. A longer line is skipped unread and
// answered with one {"id":null,"err":"request line too long"}.
inline constexpr std::size_t kMaxRequestLine = std::size_t{16} * 1024 * 1024;

[[noreturn]] void run_command_host(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                                   Environment env);

}  // namespace norva::startup
