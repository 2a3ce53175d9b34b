/*
 * Queues exit requests from any thread and hands each, in arrival order, to the run-event handler
 * on the loop thread. The process ends unless the handler prevents that request. The headless app
 * blocks the termination signals, waits for them on a detached thread and turns each one into an
 * exit request without a code.
 */
#include "main/event_loop.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "main/startup.hpp"

namespace norva::startup {

void ExitLoop::push(std::optional<int> code) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(code);
  }
  ready_.notify_one();
}

void ExitLoop::run(const framework::RunEventHandler& handler) {
  for (;;) {
    std::optional<int> code;
    {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wake-ups, so the loop only goes on when a request is really
      // queued.
      ready_.wait(lock, [this] { return !requests_.empty(); });
      code = requests_.front();
      requests_.pop_front();
    }
    framework::RunEvent event;
    event.kind = framework::RunEvent::Kind::exit_requested;
    event.exit_code = code;
    if (handler) handler(*this, event);
    // The flag is read only after the handler returns, so a prevented request leaves the loop
    // waiting for the next one.
    if (!event.exit_prevented) {
      if (before_exit_) before_exit_();
      // A request without a code, such as one from a signal, ends the process with 0.
      exit_process(code.value_or(0));
    }
  }
}

namespace {

class HeadlessApp final : public framework::App {
 public:
  [[noreturn]] void run(framework::RunEventHandler handler) override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // The signals are blocked before the thread starts so the thread inherits the mask, and
    // sigwait gets them instead of the default action ending the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this, set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) loop_.request_exit_without_code();
      }
    }).detach();
    loop_.run(handler);
  }

 private:
  ExitLoop loop_;
};

class HeadlessBuilder final : public FrameworkBuilder {
 public:
  // The headless app has no updater and no invoke handler, so both registrations are dropped.
  void register_updater_plugin() override {}
  void register_invoke_handler(framework::InvokeHandler) override {}
  std::expected<std::unique_ptr<framework::App>, std::string> build(app_context::ShellContext) override {
    return std::make_unique<HeadlessApp>();
  }
};

}  // namespace

std::unique_ptr<FrameworkBuilder> make_headless_builder() { return std::make_unique<HeadlessBuilder>(); }

}  // namespace norva::startup
