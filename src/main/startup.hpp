#pragma once
// Process entry: command-line scan, single-instance lock, application assembly,
// context creation on its own thread, build, run. It decides every exit code.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_context/app_context.hpp"
#include "platform/framework.hpp"

namespace norva::startup {

inline constexpr int kExitLockFailed = 2;
inline constexpr int kExitStartupFailed = 101;
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The web-view framework's application builder.
class FrameworkBuilder {
 public:
  virtual ~FrameworkBuilder() = default;
  virtual void register_updater_plugin() = 0;
  virtual void register_invoke_handler(framework::InvokeHandler handler) = 0;
  // The application, or a description of why it could not be built.
  virtual std::expected<std::unique_ptr<framework::App>, std::string> build(app_context::ShellContext context) = 0;
};

struct Environment {
  std::function<std::unique_ptr<FrameworkBuilder>()> make_builder;
  const app_context::AssetTable* assets = nullptr;
  std::function<app_context::ShellContext(const app_context::AssetTable&)> build_context;
  std::function<std::optional<std::filesystem::path>()> local_app_data;
  framework::RunEventHandler run_event_handler;
};

// The environment of the real program, with the given framework.
Environment default_environment(std::function<std::unique_ptr<FrameworkBuilder>()> make_builder);

// "<local app data>/NORVA/runtime/desktop-instance.lock".
std::optional<std::filesystem::path> instance_lock_path(
    const std::function<std::optional<std::filesystem::path>()>& local_app_data);

// Makes a write to a pipe whose reader is gone (a helper that exited) fail with EPIPE
// instead of ending the process. Both programs call it first; children get the default
// action back when they are spawned.
void ignore_broken_pipes();

// Steps 1 and 2, shared with the command host: scan the arguments into the journey
// cell, then take the lock; a lock failure ends the process with exit code 2 at once.
// Before the lock, the folder "NORVA" in the local data folder is made private to the
// user (mode 0700), whatever the umask, so that nothing the program or its web view
// keeps there can be read by another local user; when that fails, a line on standard
// error says so once the lock is held, and start-up goes on.
void scan_arguments_and_lock(const std::vector<std::string>& args, const Environment& env);

[[noreturn]] void desktop_main(const std::vector<std::string>& args, Environment env);

// Ends the process with `code` after flushing the standard streams, without running
// static destructors while worker threads may still be busy.
[[noreturn]] void exit_process(int code);

}  // namespace norva::startup
