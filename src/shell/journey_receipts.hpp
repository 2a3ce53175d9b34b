#pragma once
// The end of a recorded journey: the journey receipt, the journey failure receipt and
// the process-wide flag that a receipt was written.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/framework.hpp"
#include "platform/json.hpp"

namespace norva::shell {

inline constexpr std::string_view kJourneyReceiptFile = "journey-receipt.json";
inline constexpr std::string_view kJourneyFailureFile = "journey-failure.json";

// Reader rules of the JourneyReceipt argument: an object with exactly the eight keys,
// or an array of the eight values in order, each of its JSON type. None when
// accepted, else the reader's description of the refusal.
std::optional<std::string> check_journey_receipt_record(const json::Json& value);

// Value rules.
bool is_utc_millis_timestamp(std::string_view text);
bool is_uuid_text(std::string_view text);
bool is_journey_stage(std::string_view stage);

// Writes "journey-receipt.json" (path state of the journey argument only) and sets
// the receipt-written flag. `receipt` has passed check_journey_receipt_record.
Result<std::string> record_journey_receipt(const json::Json& receipt);
// Writes "journey-failure.json"; does not test journey mode.
Result<std::string> write_journey_failure(std::string_view stage, std::string_view error_code);
// write_journey_failure, refused outside journey mode.
Result<std::string> record_journey_failure(std::string_view stage, std::string_view error_code);
// Asks the application to exit with 0 (successful, needs a receipt) or 1.
Status close_recorded_journey(framework::AppHandle& app, bool successful);

bool journey_receipt_written();
// Tests only.
void reset_journey_receipt_written_for_testing();

}  // namespace norva::shell
