#pragma once
// The updater plug-in of the window: its settings and its four commands. This build
// reads the settings and answers a check; it fetches no release: with no endpoint a
// check fails at once, without any network traffic.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework.hpp"
#include "platform/json.hpp"

namespace norva::webview {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool dangerous_insecure_transport = false;
};

// Reads the plug-in's settings object: "pubkey" must be a text, "endpoints" (absent
// means none) an array of texts; members it does not know are ignored. The error is
// the description of why the plug-in cannot start.
std::expected<UpdaterSettings, std::string> read_updater_settings(const json::Json& settings);

class UpdaterPlugin {
 public:
  explicit UpdaterPlugin(UpdaterSettings settings) : settings_(std::move(settings)) {}
  // `command` is the part after "plugin:updater|". Replies through the responder.
  void handle(std::string_view command, const json::Json& args, const framework::Responder& responder) const;

 private:
  UpdaterSettings settings_;
};

inline constexpr std::string_view kNoEndpointsError = "the updater has no endpoints set";

}  // namespace norva::webview
