/*
 * Records a tool-action security alarm as one JSON file per event under NORVA/security-alarms in
 * the local application data folder. Both record_* entry points pass the connector failure to
 * alarm_for_failure, which writes only for a rejected tool action with a count of exactly 1.
 * write_security_alarm_receipt checks the model, protocol version and event token, builds a
 * key-sorted receipt, names the file from the clock and the receipt's own digest, and writes it
 * atomically. is_event_token is also the rule for journey failure codes.
 */
#include "shell/security_alarm.hpp"

#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/known_folders.hpp"
#include "shell/contract_manifest.hpp"

namespace norva::shell {

bool is_event_token(std::string_view text) {
  // Empty text and anything over 120 bytes fail first. Each byte is then matched against ASCII
  // ranges, so any non-ASCII byte fails.
  if (text.empty() || text.size() > 120) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status write_security_alarm_receipt(std::string_view requested_model_identifier, std::string_view protocol_version,
                                    std::string_view event_type, bool filesystem_cleanup_failed) {
  // All three inputs are validated before the clock is read or any folder is touched.
  if (!is_catalogue_model(requested_model_identifier) || (protocol_version != "v2" && protocol_version != "v3") ||
      !is_event_token(event_type)) {
    return fail("security_alarm_receipt_invalid");
  }
  auto millis = clock::unix_millis_now();
  if (!millis) return fail("capability_receipt_time_invalid");

  // Members in key byte order, which is the order written here.
  json::Json alarm = json::Json::object();
  alarm["event_type"] = std::string(event_type);
  alarm["filesystem_cleanup_failed"] = filesystem_cleanup_failed;
  alarm["outcome"] = "turn_aborted_no_partial_result_accepted";
  alarm["protocol_version"] = std::string(protocol_version);
  alarm["recorded_at"] = clock::format_unix_ms(*millis);
  alarm["requested_model_identifier"] = std::string(requested_model_identifier);
  alarm["schema_version"] = "norva-tool-action-alarm-v1";
  alarm["tool_action_count"] = 1;
  // sorted_keys fixes member order by key, so equal inputs give equal bytes and therefore an equal
  // digest.
  const std::string bytes = json::write_pretty_receipt(json::sorted_keys(alarm));
  // The file name is the millisecond time, a hyphen and the first 16 hex characters of the
  // receipt's SHA-256, as in "<millis>-<16 hex>.json".
  const std::string name = std::to_string(*millis) + "-" + digest::sha256_hex(bytes).substr(0, 16) + ".json";

  auto base = folders::local_app_data();
  if (!base) return fail("security_alarm_receipt_path_unavailable");
  const auto dir = *base / "NORVA" / "security-alarms";
  if (!files::create_directories_flushed(dir, *base / "NORVA")) return fail("security_alarm_receipt_write_failed");
  if (!files::write_atomic(dir / name, bytes)) return fail("security_alarm_receipt_write_failed");
  return {};
}

namespace {

Status alarm_for_failure(std::string_view model, std::string_view protocol_version,
                         const connectors::SidecarFailure& failure) {
  // Any other failure is not an alarm and returns success, so callers may pass every failure
  // through here.
  if (failure.error_code != kToolActionRejected || failure.tool_action_count != 1u) return {};
  // A missing or malformed event type is replaced by kUnknownActionEvent rather than refused, so
  // the token check in write_security_alarm_receipt passes on this path.
  const std::string_view event_type =
      failure.event_type && is_event_token(*failure.event_type) ? std::string_view(*failure.event_type)
                                                                 : kUnknownActionEvent;
  // An absent cleanup flag is recorded as false.
  return write_security_alarm_receipt(model, protocol_version, event_type,
                                      failure.filesystem_cleanup_failed.value_or(false));
}

}  // namespace

Status record_tool_action_alarm(const connectors::ConnectorInvocation& invocation,
                                const connectors::SidecarFailure& failure) {
  // The invocation's required_model_revision is used as the requested model identifier.
  return alarm_for_failure(invocation.required_model_revision, invocation.protocol_version, failure);
}

Status record_capability_tool_action_alarm(std::string_view requested_model_identifier,
                                           const connectors::SidecarFailure& failure) {
  return alarm_for_failure(requested_model_identifier, "v3", failure);
}

}  // namespace norva::shell
