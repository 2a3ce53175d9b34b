#pragma once
// What the program's code sees of the web-view framework: named commands with JSON
// arguments, a responder that takes exactly one reply, progress channels, the
// application handle and run events. The window (GTK/WebKit) and the headless command
// host both implement it, so every command runs the same way in both.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace norva::framework {

using json::Json;

// Takes exactly one reply; later calls are ignored. A responder dropped without a
// reply answers with a failure so that no promise in the page waits forever.
class Responder {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(Json value) const { reply(true, std::move(value)); }
  void reject(Json value) const { reply(false, std::move(value)); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State() {
      if (!done.exchange(true) && sink) sink(false, Json("command ended without a reply"));
    }
    Sink sink;
    std::atomic<bool> done{false};
  };
  void reply(bool ok, Json value) const {
    if (state_ && !state_->done.exchange(true) && state_->sink) state_->sink(ok, std::move(value));
  }
  std::shared_ptr<State> state_;
};

// A progress channel that the page created; messages reach its callback in order.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const Json& message) = 0;
};

// Where the channels of one page live; the reference in the arguments names one.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual std::shared_ptr<Channel> channel(std::uint64_t id) = 0;
};

// The channel reference as it appears in command arguments: "__CHANNEL__:<id>".
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The application's exit call: an exit request with this code, which goes through
  // the run-event handler before the process ends.
  virtual void exit(int code) = 0;
};

using RawPayload = std::vector<std::uint8_t>;

struct InvokeRequest {
  std::string command;
  std::variant<Json, RawPayload> payload = Json::object();
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<ChannelSink> channels;
  Responder responder;
};

// Returns false for a name it does not handle; the framework then rejects the request.
using InvokeHandler = std::function<bool(InvokeRequest&& request)>;

// One run event. Only exit requests carry anything: an optional exit code and the
// means to prevent that exit.
struct RunEvent {
  enum class Kind { exit_requested, ready, other } kind = Kind::other;
  std::optional<int> exit_code;
  bool exit_prevented = false;
  void prevent_exit() { exit_prevented = true; }
};

using RunEventHandler = std::function<void(AppHandle& app, RunEvent& event)>;

// Builder and application: what start-up needs of the framework.
class App {
 public:
  virtual ~App() = default;
  // Runs the event loop on the calling thread; the process ends inside it.
  [[noreturn]] virtual void run(RunEventHandler handler) = 0;
};

}  // namespace norva::framework
