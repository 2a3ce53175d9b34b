#pragma once
// The generated application context: the one compiled-in record from which the
// web-view framework builds this program's application (identity, the window, the
// content security policy, the command grants, the updater settings, the default
// window icon and the table of embedded assets). Nothing in it is read at run time.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/asset_table.hpp"
#include "platform/json.hpp"

namespace norva::app_context {

// The app origin. WebKitGTK cannot serve https itself, so the page comes from a custom
// scheme that the window registers as secure and CORS-enabled, on this one host. The
// page reaches the native side through the window's script message handler, so its
// IPC traffic carries the app origin too.
inline constexpr std::string_view kAppScheme = "norva";
inline constexpr std::string_view kAppHost = "app.localhost";
inline constexpr std::string_view kAppOrigin = "norva://app.localhost";
inline constexpr std::string_view kIpcOrigin = kAppOrigin;

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Throws on a text that is not a semantic version (only constants are parsed).
SemVer parse_semver(std::string_view text);

// A window label pattern: "*" any run of characters, "?" one character.
class WindowPattern {
 public:
  explicit WindowPattern(std::string pattern);  // throws on an empty pattern
  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
};

struct WindowSpec {
  std::string label;
  std::string page;  // the app asset the window opens
  std::string title;
  double width = 0;
  double height = 0;
  std::string app_scheme;
  std::string app_host;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool zoom_hotkeys = false;
  bool devtools = false;
  bool private_browsing = false;
};

struct ShellConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  std::string content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  std::string dev_url;  // checked as a URL when the context is built
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  json::Json plugins;  // {"updater": UpdaterSettings}
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string_view description;
  std::string_view package_name;
};

struct PermissionManifest {
  std::string_view key;
  std::size_t permission_count;
};

struct CommandGrant {
  std::string command;
  WindowPattern windows;
  bool app_origin_only = true;
};

struct CommandGrants {
  std::vector<PermissionManifest> catalogue;
  std::vector<CommandGrant> allowed;
  // Whether the framework command is granted to the window (for a page of the app
  // origin; nothing is granted to any other origin).
  bool allows(std::string_view command, std::string_view window_label) const;
};

inline constexpr std::size_t kWindowIconSide = 16;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;
extern const std::array<std::uint8_t, kWindowIconBytes> kDefaultWindowIcon;

struct ShellContext {
  ShellConfig config;
  PackageIdentity package;
  std::span<const std::uint8_t, kWindowIconBytes> default_window_icon{kDefaultWindowIcon};
  CommandGrants grants;
  std::unique_ptr<AssetTable> assets;
  // The framework's script API is not injected into the page; it carries its own copy.
  bool inject_global_api = false;
};

// The policy of the window, with this build's service and authentication origins.
std::string window_content_security_policy();
// The development form of the updater settings.
json::Json development_updater_settings();

// Copies the table's descriptor (references to compiled-in data) into a heap slot of
// the context. Throws only if a constant of the context does not parse.
ShellContext build_app_context(const AssetTable& assets);
const AssetTable& embedded_asset_table();

}  // namespace norva::app_context
