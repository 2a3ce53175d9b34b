#include "shell/journey_exit_guard.hpp"

#include "shell/journey_argument.hpp"
#include "shell/journey_receipts.hpp"

namespace norva::shell {

void journey_exit_guard(framework::AppHandle& app, framework::RunEvent& event) {
  if (event.kind != framework::RunEvent::Kind::exit_requested) return;
  if (!journey_mode() || journey_receipt_written()) return;
  // A non-zero code is a deliberate failed end (or this guard's own exit with 1).
  if (event.exit_code && *event.exit_code != 0) return;
  (void)write_journey_failure("startup", "journey_receipt_missing_on_exit");
  event.prevent_exit();
  app.exit(1);
}

}  // namespace norva::shell
