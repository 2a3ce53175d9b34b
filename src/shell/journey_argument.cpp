/*
 * Scans the command line for one "--journey <path>" pair and keeps the outcome in a write-once,
 * mutex-guarded process-wide cell. Readers receive a copy of the cell, so journey_mode and the
 * journey config loader see one fixed outcome once start-up has written it.
 */
#include "shell/journey_argument.hpp"

#include <mutex>

namespace norva::shell {
namespace {

std::mutex g_mutex;
std::optional<JourneyArgument> g_cell;

JourneyArgument argument_error() {
  return JourneyArgument{JourneyArgument::Kind::argument_error, std::string(kJourneyArgumentInvalid)};
}

}  // namespace

JourneyArgument scan_journey_argument(const std::vector<std::string>& args) {
  std::optional<std::string> path;
  // Other arguments are skipped, so the option may appear anywhere after the program path. For
  // example, {prog, "-x", "--journey", "a.json"} gives kind path with value "a.json".
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--journey") continue;
    if (path) return argument_error();  // repeated option
    if (i + 1 >= args.size()) return argument_error();
    const std::string& value = args[i + 1];
    // A value starting with "--", as in "--journey --other", counts as a missing value.
    if (value.empty() || value.starts_with("--")) return argument_error();
    path = value;
    ++i;  // the value is consumed by its option
  }
  if (!path) return JourneyArgument{};
  return JourneyArgument{JourneyArgument::Kind::path, *path};
}

bool set_journey_argument(JourneyArgument outcome) {
  std::lock_guard lock(g_mutex);
  // A second write is ignored even if it differs, so the first outcome stays for the life of the
  // process.
  if (g_cell) return false;
  g_cell = std::move(outcome);
  return true;
}

std::optional<JourneyArgument> journey_argument() {
  std::lock_guard lock(g_mutex);
  return g_cell;
}

bool journey_mode() {
  auto cell = journey_argument();
  return cell && cell->kind != JourneyArgument::Kind::none;
}

void reset_journey_argument_for_testing() {
  std::lock_guard lock(g_mutex);
  g_cell.reset();
}

}  // namespace norva::shell
