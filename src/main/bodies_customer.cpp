/*
 * Forwards the customer-turn and sealed-delivery commands to the customer subsystem. All but
 * sealing pass its Result<Json> through unchanged, and sealing wraps its result in a Json. None
 * returns a BeforePermit, so the command table takes no connector permit for these.
 */
#include "customer_turn/sealed_delivery.hpp"
#include "customer_turn/turn_commands.hpp"
#include "main/command_bodies.hpp"

namespace norva::commands {

Reply prepare_customer_turn(const std::string& kind, const Json& turn) {
  return customer::prepare_customer_turn(kind, turn);
}
Reply invoke_customer_turn(const std::string& kind, const Json& turn) {
  return customer::invoke_customer_turn(kind, turn);
}
Reply recover_customer_turn(const std::string& kind, const Json& turn) {
  return customer::recover_customer_turn(kind, turn);
}
// The body's name differs from the subsystem call it forwards to.
Reply validate_customer_turn(const std::string& kind, const Json& turn) {
  return customer::validate_customer_turn_command(kind, turn);
}
Reply retire_customer_turn(const std::string& kind, const Json& turn,
                           const std::optional<std::string>& expected_response_checksum) {
  // The checksum is empty when the key is absent or null, as Args::optional_string reads it.
  return customer::retire_customer_turn(kind, turn, expected_response_checksum);
}
Reply customer_turn_retirement(const std::string& kind, const Json& turn) {
  return customer::customer_turn_retirement(kind, turn);
}
Reply assert_customer_turn_absent(const std::string& kind, const Json& turn) {
  return customer::assert_customer_turn_absent(kind, turn);
}
Reply seal_customer_delivery(const Json& identity, const Json& value) {
  auto sealed = customer::seal_customer_delivery(identity, value);
  if (!sealed) return fail(sealed.error());
  return Json(std::move(*sealed));
}
// The ciphertext arrives as a string argument; the identity can be any JSON value.
Reply open_customer_delivery(const Json& identity, const std::string& ciphertext) {
  return customer::open_customer_delivery(identity, ciphertext);
}

}  // namespace norva::commands
