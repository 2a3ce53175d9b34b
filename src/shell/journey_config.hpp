#pragma once
// Journey mode's configuration: the file named by "--journey", read and checked again
// on every request against the recorded pack's rules and this build's deployment.
#include <cstddef>
#include <filesystem>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "shell/deployment_config.hpp"

namespace norva::shell {

inline constexpr std::size_t kJourneyConfigMaxBytes = 2'097'152;

// Null outside journey mode, else the whole checked configuration. Errors:
// "journey_argument_unavailable", "journey_argument_invalid", "journey_config_unavailable",
// "journey_config_invalid", "deployment_config_invalid", "journey_config_not_build_bound".
Result<json::Json> journey_config();

// Opens the file once without following a link and checks what was opened (a folder,
// a link or more than 2,097,152 bytes is "journey_config_invalid"), then parses it
// strictly.
Result<json::Json> read_journey_config_file(const std::filesystem::path& path);

// Structural rules (A1-A5, "journey_config_invalid") and build binding
// (B1-B25, "journey_config_not_build_bound"), in that order.
Status validate_recorded_journey(const json::Json& config, const DeploymentConfig& deployment);

}  // namespace norva::shell
