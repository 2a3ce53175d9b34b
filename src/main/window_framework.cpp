#include "main/window_framework.hpp"

#include <glib.h>

#include <iostream>

#include "app_context/asset_protocol.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "shell/external_links.hpp"

namespace norva::startup {
namespace {

using app_context::ShellContext;

// The web view's persistent profile: local storage and IndexedDB hold the device
// registration and the workspace, so they live with the program's other per-user data
// whenever that folder is known, also for a user without a home folder. The cache keeps
// the service's answers: it goes to the program's cache folder, made private to the user
// before the web view writes into it, as start-up does with the data folder (a folder
// that cannot be made so is still used, and said on standard error). When no cache
// folder is known (no XDG_CACHE_HOME and no home folder), the cache goes into the
// folder "cache" of the program's data folder, which start-up has made private: never
// where another user could make the folder first, as under /tmp. Without a data folder
// the profile is ephemeral.
void profile_folders(webview::WindowConfig& config) {
  auto data = folders::local_app_data();
  if (!data) return;
  config.data_dir = *data / "NORVA" / "webview";
  auto cache = folders::cache();
  if (!cache) {
    config.cache_dir = *data / "NORVA" / "cache" / "webview";
    return;
  }
  if (!files::create_private_directory(*cache / "NORVA")) {
    std::cerr << "the folder " << (*cache / "NORVA").string() << " could not be made private to this user\n";
  }
  config.cache_dir = *cache / "NORVA" / "webview";
}

class WindowApp final : public framework::App {
 public:
  explicit WindowApp(BuiltWindow built) : built_(std::move(built)) {}
  [[noreturn]] void run(framework::RunEventHandler handler) override {
    built_.runtime->run_forever(std::move(handler));
  }

 private:
  BuiltWindow built_;
};

class WindowBuilder final : public FrameworkBuilder {
 public:
  void register_updater_plugin() override { updater_ = true; }
  void register_invoke_handler(framework::InvokeHandler handler) override { handler_ = std::move(handler); }
  std::expected<std::unique_ptr<framework::App>, std::string> build(ShellContext context) override {
    auto built = build_window(std::move(context), handler_, updater_, exit_process);
    if (!built) return std::unexpected(built.error());
    return std::make_unique<WindowApp>(std::move(*built));
  }

 private:
  bool updater_ = false;
  framework::InvokeHandler handler_;
};

}  // namespace

std::unique_ptr<FrameworkBuilder> make_window_builder() { return std::make_unique<WindowBuilder>(); }

std::expected<BuiltWindow, std::string> build_window(ShellContext context, framework::InvokeHandler handler,
                                                     bool with_updater, webview::Runtime::EndProcess end_process) {
  if (context.config.windows.size() != 1 || !context.assets) return std::unexpected("the context has no window");
  std::optional<webview::UpdaterPlugin> updater;
  if (with_updater) {
    const auto& plugins = context.config.plugins;
    auto settings = webview::read_updater_settings(
        plugins.is_object() && plugins.contains("updater") ? plugins["updater"] : json::Json());
    if (!settings) return std::unexpected(settings.error());
    updater.emplace(std::move(*settings));
  }

  auto runtime = webview::Runtime::create(std::move(end_process));
  if (!runtime) return std::unexpected(runtime.error());

  auto shared = std::make_shared<const ShellContext>(std::move(context));
  const app_context::WindowSpec& spec = shared->config.windows.front();
  auto protocol = std::make_shared<app_context::AppAssetProtocol>(
      *shared->assets, shared->config.content_security_policy,
      [](std::string_view line) { g_debug("%.*s", static_cast<int>(line.size()), line.data()); });

  webview::WindowParts parts;
  parts.config.label = spec.label;
  parts.config.title = spec.title;
  parts.config.width = static_cast<int>(spec.width);
  parts.config.height = static_cast<int>(spec.height);
  parts.config.resizable = spec.resizable;
  parts.config.decorated = spec.decorations;
  parts.config.devtools = spec.devtools;
  parts.config.scheme = spec.app_scheme;
  parts.config.host = spec.app_host;
  parts.config.start_path = "/" + spec.page;
  parts.config.icon_rgba = shared->default_window_icon;
  parts.config.icon_side = static_cast<int>(app_context::kWindowIconSide);
  profile_folders(parts.config);
  parts.assets = [shared, protocol](std::string_view path) -> std::optional<webview::AssetReply> {
    auto served = protocol->serve(path);
    if (!served) return std::nullopt;
    return webview::AssetReply{std::move(served->content_type), std::move(served->content_security_policy),
                               std::move(served->body)};
  };
  parts.grants = [shared](std::string_view command, std::string_view label) {
    return shared->grants.allows(command, label);
  };
  parts.updater = std::move(updater);
  parts.invoke = std::move(handler);
  // Whether the browser could be started is not reported back: the page asked for no reply.
  parts.open_external = [](std::string_view url) { (void)shell::open_external_https(url); };

  auto window = webview::Window::create(std::move(parts), *runtime);
  if (!window) return std::unexpected(window.error());
  return BuiltWindow{std::move(*runtime), std::move(*window), std::move(shared)};
}

}  // namespace norva::startup
