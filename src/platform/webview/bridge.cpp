/*
 * Parses the page's call messages, builds the reply text the page resolves or rejects with,
 * derives an origin from a URI and decides where each call may go. gate_call compares the sender's
 * origin (from origin_of) with the app origin before it looks at the command. So a foreign page is
 * turned away before any grant is consulted. For a same-origin page, "plugin:" commands go to the
 * grant check, and every other command counts as the program's own.
 */
#include "platform/webview/bridge.hpp"

#include <algorithm>
#include <cctype>

#include "platform/base64.hpp"

namespace norva::webview {

using json::Json;

std::optional<WireCall> parse_wire_call(std::string_view text) {
  auto parsed = json::read_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& call = *parsed;
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) return std::nullopt;
  WireCall out;
  out.command = cmd->get<std::string>();
  // "raw" wins over "args": when both are present only the decoded bytes become the payload. A
  // "raw" that is not a string, or does not decode, rejects the whole call rather than falling
  // back to "args".
  if (auto raw = call.find("raw"); raw != call.end()) {
    if (!raw->is_string()) return std::nullopt;
    auto bytes = base64::decode(raw->get<std::string>());
    if (!bytes) return std::nullopt;
    out.payload = std::move(*bytes);
  } else if (auto args = call.find("args"); args != call.end()) {
    // Any JSON value is taken here, not only an object.
    out.payload = *args;
  } else {
    // With neither member the payload is an empty object, so a handler always finds a Json payload
    // for an args-style call.
    out.payload = Json::object();
  }
  return out;
}

std::string wire_reply(bool ok, const Json& value) {
  Json reply = Json::object();
  reply["ok"] = ok;
  reply[ok ? "value" : "error"] = value;
  // Compact output that keeps non-ASCII as UTF-8. Invalid UTF-8 in a string is replaced instead of
  // making dump throw.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> origin_of(std::string_view uri) {
  auto colon = uri.find(':');
  // A colon at position 0 would mean an empty scheme.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme(uri.substr(0, colon));
  for (char c : scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  // Only a URI written with "//" has an authority; "about:blank" or "data:text/html,x" get no
  // origin.
  if (uri.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = uri.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information never belongs to an origin; a URI that carries it is not ours.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string origin = scheme + "://" + std::string(authority);
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

GateDecision gate_call(std::string_view command, std::string_view sender_uri, std::string_view app_origin,
                       std::string_view window_label, const GrantCheck& granted) {
  auto origin = origin_of(sender_uri);
  if (!origin || *origin != app_origin) return GateDecision::foreign_origin;
  if (command.starts_with("plugin:")) {
    // An empty GrantCheck refuses every framework command.
    return granted && granted(command, window_label) ? GateDecision::framework_command : GateDecision::not_granted;
  }
  return GateDecision::own_command;
}

std::string refusal_text(std::string_view command, std::string_view window_label) {
  return std::string(command) + " not allowed on window \"" + std::string(window_label) +
         "\": the command is not granted to it";
}

}  // namespace norva::webview
