#pragma once
// The one invoke handler: matches the command name, reads the arguments, runs the
// body inline or as a task, and gives exactly one reply.
#include <optional>
#include <span>
#include <string_view>

#include "platform/framework.hpp"

namespace norva::commands {

enum class RunMode { inline_body, task };

struct CommandInfo {
  std::string_view name;
  RunMode mode;
};

// True for the 35 commands, whatever the outcome; false (and no reply) for any other name.
bool invoke_handler(framework::InvokeRequest&& request);

std::span<const CommandInfo> command_table();
std::optional<RunMode> command_run_mode(std::string_view name);

}  // namespace norva::commands
