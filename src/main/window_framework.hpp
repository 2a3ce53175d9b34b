#pragma once
// The real framework of the program: the application context turned into the GTK
// window with its web view, its asset protocol, its command gate and its updater.
#include <expected>
#include <memory>
#include <string>

#include "app_context/app_context.hpp"
#include "main/startup.hpp"
#include "platform/webview/window.hpp"

namespace norva::startup {

std::unique_ptr<FrameworkBuilder> make_window_builder();

struct BuiltWindow {
  std::shared_ptr<webview::Runtime> runtime;
  std::unique_ptr<webview::Window> window;
  std::shared_ptr<const app_context::ShellContext> context;
};

// The build step: the updater's settings are read first (a plug-in that cannot start
// fails the build), then the display is opened and the window "main" created on the
// context's page. `end_process` ends the process with a code after an exit request
// that was not prevented.
std::expected<BuiltWindow, std::string> build_window(app_context::ShellContext context,
                                                     framework::InvokeHandler handler, bool with_updater,
                                                     webview::Runtime::EndProcess end_process);

}  // namespace norva::startup
