/*
 * Reads the updater plug-in's settings from JSON and answers its commands; as handled here, each
 * answer is a rejection. read_updater_settings builds the settings once, and UpdaterPlugin is
 * constructed with them. handle then picks an answer from the command name alone, consulting only
 * whether any endpoint was configured.
 */
#include "platform/webview/updater.hpp"

namespace norva::webview {

using json::Json;

std::expected<UpdaterSettings, std::string> read_updater_settings(const Json& settings) {
  // Every error message starts with this prefix, so the caller can report it as is.
  const std::string prefix = "failed to initialize plugin `updater`: ";
  if (!settings.is_object()) return std::unexpected(prefix + "the settings are not an object");
  UpdaterSettings out;
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end()) return std::unexpected(prefix + "missing field `pubkey`");
  if (!pubkey->is_string()) return std::unexpected(prefix + "`pubkey` is not a string");
  out.pubkey = pubkey->get<std::string>();
  // An "endpoints" of null counts as absent and leaves the list empty. One element that is not a
  // string rejects the whole settings object, not just that element.
  if (auto endpoints = settings.find("endpoints"); endpoints != settings.end() && !endpoints->is_null()) {
    if (!endpoints->is_array()) return std::unexpected(prefix + "`endpoints` is not an array");
    for (const auto& e : *endpoints) {
      if (!e.is_string()) return std::unexpected(prefix + "an endpoint is not a string");
      out.endpoints.push_back(e.get<std::string>());
    }
  }
  // Absent leaves the default false; when present it must be a boolean, and unlike "endpoints" a
  // null is rejected.
  if (auto insecure = settings.find("dangerousInsecureTransportProtocol"); insecure != settings.end()) {
    if (!insecure->is_boolean())
      return std::unexpected(prefix + "`dangerousInsecureTransportProtocol` is not a boolean");
    out.dangerous_insecure_transport = insecure->get<bool>();
  }
  return out;
}

void UpdaterPlugin::handle(std::string_view command, const Json& args, const framework::Responder& responder) const {
  if (command == "check") {
    // The named constant from the header is used, so a caller can recognise this case by its text.
    if (settings_.endpoints.empty()) {
      responder.reject(Json(std::string(kNoEndpointsError)));
      return;
    }
    // Release endpoints come only with a release's settings, which this build does
    // not carry; nothing is fetched.
    responder.reject(Json("the updater cannot fetch releases in this build"));
    return;
  }
  if (command == "download" || command == "install" || command == "download_and_install") {
    // Every update handle comes from a successful check, and none has succeeded.
    const Json* rid = args.is_object() && args.contains("rid") ? &args["rid"] : nullptr;
    std::string id = rid ? rid->dump() : "none";
    responder.reject(Json("no pending update with resource id " + id));
    return;
  }
  // Any other command is refused with its full framework name, e.g. "plugin:updater|foo not
  // found".
  responder.reject(Json("plugin:updater|" + std::string(command) + " not found"));
}

}  // namespace norva::webview
