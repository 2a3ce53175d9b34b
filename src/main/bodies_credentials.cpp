#include "main/command_bodies.hpp"

namespace norva::commands {

Reply credential_get(const std::string&) { return fail(kNotImplemented); }
Reply credential_set(const std::string&, const std::string&) { return fail(kNotImplemented); }
Reply credential_delete(const std::string&) { return fail(kNotImplemented); }
Reply delete_device_credentials(const std::string&) { return fail(kNotImplemented); }
Reply device_public_keys(const std::string&, bool) { return fail(kNotImplemented); }
Reply sign_with_device_key(const std::string&, const std::string&) { return fail(kNotImplemented); }
Reply next_proof_counter(const std::string&) { return fail(kNotImplemented); }
Reply open_task_envelope(const std::string&, const std::string&) { return fail(kNotImplemented); }

}  // namespace norva::commands
