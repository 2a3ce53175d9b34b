// The generated application context: identity, the window, the policy, the grants and
// the updater settings.
#include "app_context/app_context.hpp"

#include <gtest/gtest.h>

#include "app_context/content_security_policy.hpp"
#include "app_context/deployment_origins.hpp"
#include "platform/big_stack_thread.hpp"

namespace norva::app_context {
namespace {

// Pins the generated identity, version and window values. A change to the application's settings
// must update these expectations together.
TEST(AppContext, IdentityAndWindow) {
  ShellContext ctx = build_app_context(embedded_asset_table());
  EXPECT_EQ(ctx.config.product_name, "NORVA");
  EXPECT_EQ(ctx.config.main_binary_name, "NORVA");
  EXPECT_EQ(ctx.config.version, "0.1.37");
  EXPECT_EQ(ctx.config.identifier, "com.norva.desktop");
  // The parsed package version must agree with the config's version text and have empty
  // pre-release and build parts.
  EXPECT_EQ(ctx.package.version, (SemVer{0, 1, 37, "", ""}));
  EXPECT_EQ(ctx.package.description.size(), 98u);
  EXPECT_EQ(ctx.package.package_name, "norva-desktop");
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_FALSE(ctx.config.dev_content_security_policy.has_value());
  EXPECT_EQ(ctx.config.dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(ctx.config.external_bin, (std::vector<std::string>{"binaries/norva-codex-sidecar", "binaries/codex"}));
  EXPECT_FALSE(ctx.inject_global_api);

  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowSpec& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "NORVA");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.width, 1100.0);
  EXPECT_EQ(w.height, 760.0);
  // The window's scheme and host must join into exactly kAppOrigin.
  EXPECT_EQ(std::string(w.app_scheme) + "://" + w.app_host, kAppOrigin);

  // The icon is a reference to compiled-in data, not a copy.
  EXPECT_EQ(ctx.default_window_icon.data(), kDefaultWindowIcon.data());
  ASSERT_NE(ctx.assets, nullptr);
  // Equal entry counts here and the equal data pointer below show that the context holds the
  // embedded table itself rather than a rebuilt one.
  EXPECT_EQ(ctx.assets->entries().size(), embedded_asset_table().entries().size());
  EXPECT_EQ(ctx.assets->entries()[0].compressed.data(), embedded_asset_table().entries()[0].compressed.data());
}

TEST(AppContext, BuildsOnTheContextThread) {
  // Builds on a separate thread with an 8 MiB stack. A value in the result means the build
  // returned on that thread.
  auto ctx = platform::run_on_thread_with_result<ShellContext>(
      8 * 1024 * 1024, "ctx-test", [] { return build_app_context(embedded_asset_table()); });
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->config.windows.size(), 1u);
}

TEST(AppContext, PolicyNamesTheIpcServiceAndAuthenticationOrigins) {
  // connect-src lists 'self', then the IPC, service and authentication origins in that order. The
  // remaining directives are fixed.
  std::string expected = "default-src 'self'; connect-src 'self' " + std::string(kIpcOrigin) + " " +
                         std::string(deployment::kServiceOrigin) + " " + std::string(deployment::kAuthOrigin) +
                         "; img-src 'self' data:; style-src 'self'; script-src 'self'";
  EXPECT_EQ(window_content_security_policy(), expected);
  EXPECT_EQ(build_app_context(embedded_asset_table()).config.content_security_policy, expected);
  // The Windows form of the policy is 183 characters with a 22- and a 40-character
  // origin; the app origin here is as long as the https IPC origin there.
  EXPECT_EQ(content_security_policy("https://ipc.localhost", std::string(22, 's'), std::string(40, 'a')).size(), 183u);
  EXPECT_EQ(kIpcOrigin.size(), std::string_view("https://ipc.localhost").size());
}

TEST(AppContext, SixFrameworkCommandsAreGrantedToTheMainWindow) {
  ShellContext ctx = build_app_context(embedded_asset_table());
  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  };
  // Grants match exactly. A trailing space, uppercase, another window or a neighbouring command of
  // the same plugin is refused, and only the six listed pairs succeed.
  const Case cases[] = {
      {"plugin:event|listen", "main", true},
      {"plugin:event|unlisten", "main", true},
      {"plugin:updater|check", "main", true},
      {"plugin:updater|download", "main", true},
      {"plugin:updater|install", "main", true},
      {"plugin:updater|download_and_install", "main", true},
      {"plugin:event|listen", "other", false},
      {"plugin:event|emit", "main", false},
      {"plugin:event|emit_to", "main", false},
      {"plugin:resources|close", "main", false},
      {"plugin:window|close", "main", false},
      {"plugin:window|destroy", "main", false},
      {"plugin:webview|create_webview", "main", false},
      {"plugin:menu|new", "main", false},
      {"plugin:path|resolve_directory", "main", false},
      {"plugin:image|new", "main", false},
      {"plugin:tray|new", "main", false},
      {"plugin:app|version", "main", false},
      {"plugin:updater|check ", "main", false},
      {"PLUGIN:updater|check", "main", false},
      {"deployment_config", "main", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx.grants.allows(c.command, c.window), c.allowed) << c.command;
  // allowed holds exactly the six granted commands and nothing more.
  EXPECT_EQ(ctx.grants.allowed.size(), 6u);

  std::size_t total = 0;
  // Sums permission_count over the catalogue. The 11 entries and 334 permissions are pinned, so
  // any catalogue change shows up here.
  for (const auto& m : ctx.grants.catalogue) total += m.permission_count;
  EXPECT_EQ(ctx.grants.catalogue.size(), 11u);
  EXPECT_EQ(total, 334u);
}

TEST(AppContext, DevelopmentUpdaterSettings) {
  ShellContext ctx = build_app_context(embedded_asset_table());
  ASSERT_TRUE(ctx.config.plugins.is_object());
  ASSERT_EQ(ctx.config.plugins.size(), 1u);
  const json::Json& u = ctx.config.plugins["updater"];
  // Compares the compact serialisation, which pins the key order, the inactive updater, the empty
  // endpoints and the placeholder key in one string.
  EXPECT_EQ(
      json::write_compact(u),
      R"({"_comment":"Development config only: no endpoint and no production verification key. The release )"
      R"(script release-update.mjs replaces this whole object for a qualified release.","active":false,)"
      R"("dangerousInsecureTransportProtocol":false,"endpoints":[],"pubkey":"development-disabled-no-update-key"})");
  EXPECT_EQ(u["_comment"].get<std::string>().size(), 162u);
  EXPECT_EQ(u["pubkey"].get<std::string>().size(), 34u);
}

TEST(AppContext, SemanticVersions) {
  EXPECT_EQ(parse_semver("1.2.3-beta.1+build.7"), (SemVer{1, 2, 3, "beta.1", "build.7"}));
  // Each bad input lacks a part, has a leading zero, has a non-digit, is empty, or has an empty
  // pre-release or build tag. Every one of them must throw.
  for (const char* bad : {"1.2", "01.2.3", "1.2.x", "", "1.2.3-", "1.2.3+"}) {
    EXPECT_ANY_THROW(parse_semver(bad)) << bad;
  }
}

}  // namespace
}  // namespace norva::app_context
