#include "shell/journey_exit_guard.hpp"

namespace norva::shell {

void journey_exit_guard(framework::AppHandle&, framework::RunEvent&) {}

}  // namespace norva::shell
