#include "main/command_bodies.hpp"

namespace norva::commands {

Reply prepare_customer_turn(const std::string&, const Json&) { return fail(kNotImplemented); }
Reply invoke_customer_turn(const std::string&, const Json&) { return fail(kNotImplemented); }
Reply recover_customer_turn(const std::string&, const Json&) { return fail(kNotImplemented); }
Reply validate_customer_turn(const std::string&, const Json&) { return fail(kNotImplemented); }
Reply retire_customer_turn(const std::string&, const Json&, const std::optional<std::string>&) {
  return fail(kNotImplemented);
}
Reply customer_turn_retirement(const std::string&, const Json&) { return fail(kNotImplemented); }
Reply assert_customer_turn_absent(const std::string&, const Json&) { return fail(kNotImplemented); }
Reply seal_customer_delivery(const Json&, const Json&) { return fail(kNotImplemented); }
Reply open_customer_delivery(const Json&, const std::string&) { return fail(kNotImplemented); }

}  // namespace norva::commands
