#pragma once
// The customer-turn commands. Each except validation first tries for one permit of the
// connector semaphore ("connector_runtime_busy" at once when none is free) and holds it
// to its reply; each opens the turn's journal entry afresh.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::customer {

using json::Json;

Result<Json> validate_customer_turn_command(std::string_view kind, const Json& turn);
Result<Json> prepare_customer_turn(std::string_view kind, const Json& turn);
Result<Json> invoke_customer_turn(std::string_view kind, const Json& turn);
Result<Json> recover_customer_turn(std::string_view kind, const Json& turn);
Result<Json> customer_turn_retirement(std::string_view kind, const Json& turn);
Result<Json> retire_customer_turn(std::string_view kind, const Json& turn, const std::optional<std::string>& expected);
Result<Json> assert_customer_turn_absent(std::string_view kind, const Json& turn);

}  // namespace norva::customer
