#pragma once
#include "platform/framework.hpp"

namespace norva::shell {

// The run-event handler of the application: keeps a recorded journey from ending
// without a receipt.
void journey_exit_guard(framework::AppHandle& app, framework::RunEvent& event);

}  // namespace norva::shell
