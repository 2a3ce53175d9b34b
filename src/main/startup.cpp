/*
 * Runs desktop start-up in a fixed order: ignore SIGPIPE, scan the arguments, take the instance
 * lock, register plug-ins on the builder, build the context on its own thread, build the app, and
 * run it. Any failure before the run loop ends the process through exit_process with 2 or 101.
 */
#include "main/startup.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "main/command_table.hpp"
#include "platform/big_stack_thread.hpp"
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"
#include "platform/known_folders.hpp"
#include "platform/memory.hpp"
#include "shell/journey_argument.hpp"
#include "shell/journey_exit_guard.hpp"

namespace norva::startup {

// `_exit` skips stdio flushing and atexit handlers, so both the C++ and C streams are flushed
// first.
void exit_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

Environment default_environment(std::function<std::unique_ptr<FrameworkBuilder>()> make_builder) {
  Environment env;
  env.make_builder = std::move(make_builder);
  env.assets = &app_context::embedded_asset_table();
  env.build_context = app_context::build_app_context;
  env.local_app_data = folders::local_app_data;
  env.run_event_handler = shell::journey_exit_guard;
  return env;
}

std::optional<std::filesystem::path> instance_lock_path(
    const std::function<std::optional<std::filesystem::path>()>& local_app_data) {
  auto base = local_app_data();
  if (!base) return std::nullopt;
  return *base / "NORVA" / "runtime" / "desktop-instance.lock";
}

void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void scan_arguments_and_lock(const std::vector<std::string>& args, const Environment& env) {
  shell::set_journey_argument(shell::scan_journey_argument(args));
  const auto data = env.local_app_data();
  const bool private_data = data && files::create_private_directory(*data / "NORVA");
  auto lock = instance_lock_path(env.local_app_data);
  // With no local data folder there is no lock path, which also ends the process with code 2.
  if (!lock || !platform::acquire_instance_lock(*lock)) exit_process(kExitLockFailed);
  // This is printed only after the lock is held, so a second instance that fails the lock prints
  // nothing.
  if (!private_data && data) std::cerr << "the folder " << (*data / "NORVA").string() << " could not be made private to this user\n";
}

namespace {

// The panic report is one line on standard error, whatever the exception's text holds.
std::string single_line(std::string text) {
  for (char& c : text) {
    // For example, "bad\nvalue" becomes "bad value".
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

void desktop_main(const std::vector<std::string>& args, Environment env) {
  ignore_broken_pipes();
  platform::keep_freed_memory_for_reuse();
  scan_arguments_and_lock(args, env);

  auto builder = env.make_builder();
  builder->register_updater_plugin();
  // Both registrations come before build(), which uses what was registered.
  builder->register_invoke_handler(commands::invoke_handler);

  std::optional<app_context::ShellContext> context;
  // Building the context needs the larger 8 MiB stack. `created` tells a thread that never started
  // apart from a body that threw.
  auto created = platform::run_on_thread(kContextThreadStack, "norva-gen-ctx",
                                         [&] { context.emplace(env.build_context(*env.assets)); });
  if (!created) {
    if (created.error().kind == platform::ThreadFailure::Kind::start_failed) {
      std::cerr << "unable to create thread with 8MiB stack: " << created.error().description << '\n';
    } else {
      std::cerr << "the generated application context panicked during creation: "
                << single_line(created.error().description) << '\n';
    }
    exit_process(kExitStartupFailed);
  }

  // `context` is filled here, because a successful run means the body ran to its end.
  auto app = builder->build(std::move(*context));
  if (!app) {
    std::cerr << "error while building NORVA desktop: " << app.error() << '\n';
    exit_process(kExitStartupFailed);
  }
  (*app)->run(env.run_event_handler);
  // The event loop ends the process itself; it never hands control back.
  exit_process(kExitStartupFailed);
}

}  // namespace norva::startup
