/*
 * Turns the credential store and device-key calls into command replies. Each body forwards its
 * arguments and maps a failure to the call's error. Success becomes null, the value itself, or the
 * keys' JSON.
 */
#include "credentials/credential_store.hpp"
#include "credentials/device_credentials.hpp"
#include "main/command_bodies.hpp"

namespace norva::commands {
namespace {

// Used by the three calls whose success carries no value.
Reply null_reply(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

}  // namespace

Reply credential_get(const std::string& name) {
  auto value = credentials::credential_get(name);
  if (!value) return fail(value.error());
  // A missing credential is not an error: the outer Result succeeds with an empty optional, and
  // the reply is JSON null.
  if (!*value) return Json(nullptr);
  Json reply(std::move(**value));
  // The secret's string is wiped after the move, so whatever the move left in it does not linger.
  crypto::wipe(**value);
  return reply;
}

Reply credential_set(const std::string& name, const std::string& value) {
  return null_reply(credentials::credential_set(name, value));
}

Reply credential_delete(const std::string& name) { return null_reply(credentials::credential_delete(name)); }

Reply delete_device_credentials(const std::string& scope) {
  return null_reply(credentials::delete_device_credentials(scope));
}

Reply device_public_keys(const std::string& scope, bool create_if_missing) {
  auto keys = credentials::device_public_keys(scope, create_if_missing);
  if (!keys) return fail(keys.error());
  return keys->to_json();
}

Reply sign_with_device_key(const std::string& payload_b64, const std::string& scope) {
  auto signature = credentials::sign_with_device_key(payload_b64, scope);
  if (!signature) return fail(signature.error());
  return Json(std::move(*signature));
}

Reply next_proof_counter(const std::string& scope) {
  auto counter = credentials::next_proof_counter(scope);
  if (!counter) return fail(counter.error());
  // The counter goes out as a JSON number.
  return Json(*counter);
}

Reply open_task_envelope(const std::string& ciphertext_b64, const std::string& scope) {
  auto plaintext = credentials::open_task_envelope(ciphertext_b64, scope);
  if (!plaintext) return fail(plaintext.error());
  return Json(std::move(*plaintext));
}

}  // namespace norva::commands
