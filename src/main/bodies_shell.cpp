#include "main/command_bodies.hpp"
#include "shell/journey_argument.hpp"

namespace norva::commands {

Reply journey_mode_requested() {
  auto cell = shell::journey_argument();
  if (!cell) return fail("journey_argument_unavailable");
  switch (cell->kind) {
    case shell::JourneyArgument::Kind::path: return Json(true);
    case shell::JourneyArgument::Kind::none: return Json(false);
    case shell::JourneyArgument::Kind::argument_error: return fail(cell->value);
  }
  return fail("journey_argument_unavailable");
}

Reply deployment_config() { return fail(kNotImplemented); }
Reply journey_config() { return fail(kNotImplemented); }
Reply open_external_https(const std::string&) { return fail(kNotImplemented); }
Reply close_recorded_journey(framework::AppHandle&, bool) { return fail(kNotImplemented); }
Reply record_journey_receipt(const Json&) { return fail(kNotImplemented); }
Reply record_journey_failure(const std::string&, const std::string&) { return fail(kNotImplemented); }
Reply export_memorandum(const std::string&, const std::string&) { return fail(kNotImplemented); }
Reply export_professional_memo(const std::string&, std::uint32_t, const std::string&, const std::string&) {
  return fail(kNotImplemented);
}
std::optional<std::string> check_journey_receipt(const Json&) { return std::nullopt; }

}  // namespace norva::commands
