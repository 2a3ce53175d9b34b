/*
 * Maps the application-shell calls to replies. Two local helpers convert a Result<std::string>
 * into a string reply and a Status into null. journey_mode_requested turns the journey argument's
 * kind into a boolean or an error.
 */
#include "main/command_bodies.hpp"
#include "shell/deployment_config.hpp"
#include "shell/export.hpp"
#include "shell/external_links.hpp"
#include "shell/journey_argument.hpp"
#include "shell/journey_config.hpp"
#include "shell/journey_receipts.hpp"

namespace norva::commands {
namespace {

Reply string_reply(Result<std::string> result) {
  if (!result) return fail(result.error());
  return Json(std::move(*result));
}

Reply null_reply(Status status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

}  // namespace

Reply journey_mode_requested() {
  auto cell = shell::journey_argument();
  // When the argument cell itself is missing, the reply is a fixed error code.
  if (!cell) return fail("journey_argument_unavailable");
  // A path means journey mode (true) and none means false. An argument error is replied with the
  // cell's own value as the error code.
  switch (cell->kind) {
    case shell::JourneyArgument::Kind::path: return Json(true);
    case shell::JourneyArgument::Kind::none: return Json(false);
    case shell::JourneyArgument::Kind::argument_error: return fail(cell->value);
  }
  // Reached only when kind holds a value outside the three enumerators, which is answered like a
  // missing cell.
  return fail("journey_argument_unavailable");
}

Reply deployment_config() {
  auto config = shell::deployment_config();
  if (!config) return fail(config.error());
  return config->to_json();
}

// Already returns a Reply, so it is passed through.
Reply journey_config() { return shell::journey_config(); }

Reply open_external_https(const std::string& url) { return null_reply(shell::open_external_https(url)); }

// The handle is the request's own app, which the command table dereferences.
Reply close_recorded_journey(framework::AppHandle& app, bool successful) {
  return null_reply(shell::close_recorded_journey(app, successful));
}

// The reply is the string that the recording call returns.
Reply record_journey_receipt(const Json& receipt) { return string_reply(shell::record_journey_receipt(receipt)); }

Reply record_journey_failure(const std::string& stage, const std::string& error_code) {
  return string_reply(shell::record_journey_failure(stage, error_code));
}

Reply export_memorandum(const std::string& case_id, const std::string& content) {
  return string_reply(shell::export_memorandum(case_id, content));
}

// revision was read and range-checked as a u32 by the command table.
Reply export_professional_memo(const std::string& case_id, std::uint32_t revision, const std::string& format,
                               const std::string& content) {
  return string_reply(shell::export_professional_memo(case_id, revision, format, content));
}

// The check's description is returned unchanged, and Args::record prefixes it with the key.
std::optional<std::string> check_journey_receipt(const Json& value) {
  return shell::check_journey_receipt_record(value);
}

}  // namespace norva::commands
