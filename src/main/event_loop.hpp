#pragma once
// A minimal run loop for programs without a window: it carries exit requests from any
// thread to the run-event handler on the loop thread and ends the process when one is
// not prevented.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/framework.hpp"

namespace norva::startup {

class ExitLoop final : public framework::AppHandle {
 public:
  void exit(int code) override { push(code); }
  // An exit request without a code, as when the last window closes.
  void request_exit_without_code() { push(std::nullopt); }

  // Runs until an exit request passes the handler, then ends the process.
  [[noreturn]] void run(const framework::RunEventHandler& handler);

  // Runs on the loop thread right before the process ends (set before run()).
  void set_before_exit(std::function<void()> hook) { before_exit_ = std::move(hook); }

 private:
  void push(std::optional<int> code);

  std::function<void()> before_exit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::optional<int>> requests_;
};

// The stand-in framework for a machine without a display: no window, the same
// start-up, and SIGINT/SIGTERM/SIGHUP as the close request of the window.
class FrameworkBuilder;
std::unique_ptr<FrameworkBuilder> make_headless_builder();

}  // namespace norva::startup
