/*
 * Assembles the compiled-in shell context from constants: the identity and version, the one main
 * window on the app scheme and host, the content security policy, the updater settings, the
 * command grants, and a copy of the given asset table. Versions go through parse_semver, and
 * window grants through WindowPattern and glob_match. These throw std::invalid_argument on bad
 * input, so a bad constant stops build_app_context instead of producing a partial context.
 */
#include "app_context/app_context.hpp"

#include <charconv>
#include <stdexcept>

#include "app_context/content_security_policy.hpp"
#include "app_context/deployment_origins.hpp"
#include "platform/url.hpp"

namespace norva::app_context {
namespace {

using json::Json;

constexpr std::string_view kVersion = "0.1.37";
constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";
constexpr std::string_view kDescription =
    "NORVA desktop shell: OS credential storage, device keys, envelopes. No corpus, no backend secrets.";
constexpr std::string_view kPackageName = "norva-desktop";

std::uint64_t parse_number(std::string_view part) {
  // An empty part and a leading zero are refused, so "0" passes but "01" throws; from_chars then
  // refuses signs, other characters and values beyond 64 bits.
  if (part.empty() || (part.size() > 1 && part.front() == '0')) throw std::invalid_argument("bad version number");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) throw std::invalid_argument("bad version number");
  return value;
}

// Matches with one backtrack point: star holds the last '*', and mark holds how far into the text
// it reaches. For "m*n" on "main", 'm' matches and '*' sets star. 'n' then fails on 'a' and on
// 'i', moving mark one step each time, and finally matches the last 'n'.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<PermissionManifest> permission_catalogue() {
  return {{"core", 0},          {"core:app", 30},     {"core:event", 8},     {"core:image", 10},
          {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2}, {"core:tray", 24},
          {"core:webview", 36}, {"core:window", 156}, {"updater", 8}};
}

CommandGrants command_grants() {
  CommandGrants grants;
  grants.catalogue = permission_catalogue();
  // Each of these six commands is granted only to the window labelled main, and only for the app
  // origin.
  for (const char* command :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:updater|check", "plugin:updater|download",
        "plugin:updater|install", "plugin:updater|download_and_install"}) {
    grants.allowed.push_back({command, WindowPattern("main"), true});
  }
  return grants;
}

WindowSpec main_window() {
  WindowSpec w;
  w.label = "main";
  w.page = "index.html";
  w.title = "NORVA";
  w.width = 1100.0;
  w.height = 760.0;
  // These are the same constants that make up kAppOrigin, so the window's page comes from the
  // origin that the grants and the policy expect.
  w.app_scheme = std::string(kAppScheme);
  w.app_host = std::string(kAppHost);
  return w;
}

}  // namespace

SemVer parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part is split off at the first '+' before the pre-release is looked for, so
  // "1.2.3-rc.1+b5" gives build "b5", pre-release "rc.1" and numbers 1, 2 and 3.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (v.build.empty()) throw std::invalid_argument("empty build part");
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (v.pre_release.empty()) throw std::invalid_argument("empty pre-release part");
    rest = rest.substr(0, dash);
  }
  auto first = rest.find('.');
  auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos) throw std::invalid_argument("a version has three numbers");
  v.major = parse_number(rest.substr(0, first));
  v.minor = parse_number(rest.substr(first + 1, second - first - 1));
  v.patch = parse_number(rest.substr(second + 1));
  return v;
}

WindowPattern::WindowPattern(std::string pattern) : pattern_(std::move(pattern)) {
  if (pattern_.empty()) throw std::invalid_argument("empty window pattern");
}

bool WindowPattern::matches(std::string_view label) const { return glob_match(pattern_, label); }

bool CommandGrants::allows(std::string_view command, std::string_view window_label) const {
  for (const auto& grant : allowed) {
    // The first grant with an equal command and a pattern that matches the label allows the call;
    // with no such grant the answer is false.
    if (grant.command == command && grant.windows.matches(window_label)) return true;
  }
  return false;
}

std::string window_content_security_policy() {
  return content_security_policy(kIpcOrigin, deployment::kServiceOrigin, deployment::kAuthOrigin);
}

Json development_updater_settings() {
  Json settings = Json::object();
  settings["_comment"] =
      "Development config only: no endpoint and no production verification key. The release script "
      "release-update.mjs replaces this whole object for a qualified release.";
  settings["active"] = false;
  settings["dangerousInsecureTransportProtocol"] = false;
  settings["endpoints"] = Json::array();
  settings["pubkey"] = "development-disabled-no-update-key";
  return settings;
}

ShellContext build_app_context(const AssetTable& assets) {
  ShellContext context;
  ShellConfig& c = context.config;
  c.product_name = "NORVA";
  c.main_binary_name = "NORVA";
  c.version = std::string(kVersion);
  c.identifier = "com.norva.desktop";
  c.windows.push_back(main_window());
  c.content_security_policy = window_content_security_policy();
  // Parsed only so that a malformed constant throws; the stored value is the text itself.
  if (!url::parse(kDevUrl)) throw std::invalid_argument("the development server URL does not parse");
  c.dev_url = std::string(kDevUrl);
  c.frontend_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico", "icons/icon.png"};
  c.external_bin = {"binaries/norva-codex-sidecar", "binaries/codex"};
  c.plugins = Json::object();
  c.plugins["updater"] = development_updater_settings();

  context.package.name = "NORVA";
  // Parsed from the same constant as config.version, so the two cannot disagree.
  context.package.version = parse_semver(kVersion);
  context.package.description = kDescription;
  context.package.package_name = kPackageName;

  context.grants = command_grants();
  context.assets = std::make_unique<AssetTable>(assets);
  return context;
}

}  // namespace norva::app_context
