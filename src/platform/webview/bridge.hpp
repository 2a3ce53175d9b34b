#pragma once
// The parts of the window's bridge that need no window: the messages the page sends,
// the replies it gets, and the command gate.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/framework.hpp"
#include "platform/json.hpp"

namespace norva::webview {

// One call from the page: {"cmd": name, "args": {...}} or {"cmd": name, "raw": base64}.
struct WireCall {
  std::string command;
  std::variant<json::Json, framework::RawPayload> payload;
};
std::optional<WireCall> parse_wire_call(std::string_view text);

// {"ok":true,"value":..} or {"ok":false,"error":..}; the page's invoke resolves or
// rejects with the value.
std::string wire_reply(bool ok, const json::Json& value);

// "scheme://host[:port]" of an absolute URI, lower-cased; none without a host.
std::optional<std::string> origin_of(std::string_view uri);

enum class GateDecision {
  own_command,        // to the invoke handler
  framework_command,  // a granted framework command
  not_granted,        // refused with the framework's refusal error
  foreign_origin,     // the sender is not the app origin: reaches nothing
};

using GrantCheck = std::function<bool(std::string_view command, std::string_view window_label)>;

// The gate for one call: only a page of the app origin reaches anything; framework
// commands ("plugin:...") must be granted to the window; the program's own commands
// are not checked against the grants.
GateDecision gate_call(std::string_view command, std::string_view sender_uri, std::string_view app_origin,
                       std::string_view window_label, const GrantCheck& granted);

// The framework's refusal error of a command that is not granted.
std::string refusal_text(std::string_view command, std::string_view window_label);

}  // namespace norva::webview
