#pragma once
// The journey argument cell: the outcome of scanning the command line for "--journey",
// written once at start-up and read by every command that behaves differently in a
// recorded journey.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norva::shell {

struct JourneyArgument {
  enum class Kind { none, path, argument_error } kind = Kind::none;
  // The value exactly as received (path), or the code "journey_argument_invalid".
  std::string value;

  friend bool operator==(const JourneyArgument&, const JourneyArgument&) = default;
};

inline constexpr std::string_view kJourneyArgumentInvalid = "journey_argument_invalid";

// Scans the process arguments (first element the program path, skipped).
JourneyArgument scan_journey_argument(const std::vector<std::string>& args);

// Writes the cell once; later writes are discarded. Returns whether this call wrote it.
bool set_journey_argument(JourneyArgument outcome);
// Unset until start-up writes it.
std::optional<JourneyArgument> journey_argument();
// The cell is set and its outcome is not none (an argument error counts).
bool journey_mode();

// Tests only: forget the cell so that another outcome can be stored.
void reset_journey_argument_for_testing();

}  // namespace norva::shell
