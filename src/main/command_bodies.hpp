#pragma once
// The bodies behind the 35 commands, with their arguments already read and typed by
// the command table. Each returns the success reply as JSON or an error code. The
// definitions live in one file per area (bodies_*.cpp) and call the subsystems.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "connectors/connector_permit.hpp"
#include "platform/error.hpp"
#include "platform/framework.hpp"
#include "platform/json.hpp"

namespace norva::commands {

using json::Json;
using Reply = Result<Json>;

// Reply of a body whose subsystem is not part of this build yet.
inline constexpr std::string_view kNotImplemented = "command_not_implemented";

// Application shell.
Reply journey_mode_requested();
Reply deployment_config();
Reply journey_config();
Reply open_external_https(const std::string& url);
Reply close_recorded_journey(framework::AppHandle& app, bool successful);
// `receipt` has passed check_journey_receipt.
Reply record_journey_receipt(const Json& receipt);
Reply record_journey_failure(const std::string& stage, const std::string& error_code);
Reply export_memorandum(const std::string& case_id, const std::string& content);
Reply export_professional_memo(const std::string& case_id, std::uint32_t revision, const std::string& format,
                               const std::string& content);

// Credentials, device keys and envelopes.
Reply credential_get(const std::string& name);
Reply credential_set(const std::string& name, const std::string& value);
Reply credential_delete(const std::string& name);
Reply delete_device_credentials(const std::string& scope);
Reply device_public_keys(const std::string& scope, bool create_if_missing);
Reply sign_with_device_key(const std::string& payload_b64, const std::string& scope);
Reply next_proof_counter(const std::string& scope);
Reply open_task_envelope(const std::string& ciphertext_b64, const std::string& scope);

// Connectors and the Codex runtime. The bodies that hold both connector permits for
// their whole run give what they check before the wait (a failure is the reply at once)
// and, when that passes, the rest, which the command table runs once it holds them.
using WithPermit = std::move_only_function<Reply(const connectors::ConnectorPermit& held)>;
using BeforePermit = Result<WithPermit>;
BeforePermit codex_login(std::shared_ptr<framework::Channel> on_progress);
BeforePermit codex_logout();
BeforePermit codex_auth_status();
Reply codex_cancel_login();
// `invocation` has passed check_connector_invocation.
BeforePermit invoke_connector(const std::string& kind, const Json& invocation);
BeforePermit connector_preflight(const std::string& kind, const std::string& requested_model_identifier);
BeforePermit connector_capability_check(const std::string& kind, const std::string& requested_model_identifier,
                                        const std::string& model_assurance);
BeforePermit close_customer_runtime();
BeforePermit close_interactive_app(std::shared_ptr<framework::AppHandle> app);

// Customer turns and sealed delivery.
Reply prepare_customer_turn(const std::string& kind, const Json& turn);
Reply invoke_customer_turn(const std::string& kind, const Json& turn);
Reply recover_customer_turn(const std::string& kind, const Json& turn);
Reply validate_customer_turn(const std::string& kind, const Json& turn);
Reply retire_customer_turn(const std::string& kind, const Json& turn,
                           const std::optional<std::string>& expected_response_checksum);
Reply customer_turn_retirement(const std::string& kind, const Json& turn);
Reply assert_customer_turn_absent(const std::string& kind, const Json& turn);
Reply seal_customer_delivery(const Json& identity, const Json& value);
Reply open_customer_delivery(const Json& identity, const std::string& ciphertext);

// Strict record arguments: none when the record is accepted, else the reader's
// description of why it was refused (it becomes the framework's argument error).
std::optional<std::string> check_journey_receipt(const Json& value);
std::optional<std::string> check_connector_invocation(const Json& value);

}  // namespace norva::commands
