#include "main/command_host.hpp"

#include <condition_variable>
#include <istream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "main/command_table.hpp"
#include "main/event_loop.hpp"
#include "platform/base64.hpp"
#include "platform/memory.hpp"

namespace norva::startup {
namespace {

using json::Json;

class Output {
 public:
  explicit Output(std::ostream& out) : out_(out) {}
  void line(const Json& value) {
    std::lock_guard lock(mutex_);
    out_ << value.dump() << '\n';
    out_.flush();
  }
  // Stops all further output for good: the process is about to end, and a line being
  // written by another thread must not be cut or mixed into the final flush.
  void close() { mutex_.lock(); }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

class HostChannel final : public framework::Channel {
 public:
  HostChannel(std::shared_ptr<Output> out, Json id) : out_(std::move(out)), id_(std::move(id)) {}
  void send(const Json& message) override {
    Json line = Json::object();
    line["id"] = id_;
    line["progress"] = message;
    out_->line(line);
  }

 private:
  std::shared_ptr<Output> out_;
  Json id_;
};

class HostChannels final : public framework::ChannelSink {
 public:
  HostChannels(std::shared_ptr<Output> out, Json id) : out_(std::move(out)), id_(std::move(id)) {}
  std::shared_ptr<framework::Channel> channel(std::uint64_t) override {
    return std::make_shared<HostChannel>(out_, id_);
  }

 private:
  std::shared_ptr<Output> out_;
  Json id_;
};

// Counts requests whose reply is still due, so that end of input waits for them.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

// The application handle that one request sees. An exit requested by the command's
// body is held back until that command's reply line is out, so the reply is never
// lost to the exit.
class RequestApp final : public framework::AppHandle {
 public:
  explicit RequestApp(std::shared_ptr<ExitLoop> loop) : loop_(std::move(loop)) {}
  void exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      if (!replied_) {
        held_.push_back(code);
        return;
      }
    }
    loop_->exit(code);
  }
  void replied() {
    std::vector<int> held;
    {
      std::lock_guard lock(mutex_);
      replied_ = true;
      held.swap(held_);
    }
    for (int code : held) loop_->exit(code);
  }

 private:
  std::shared_ptr<ExitLoop> loop_;
  std::mutex mutex_;
  bool replied_ = false;
  std::vector<int> held_;
};

Json reply_line(const Json& id, bool ok, Json value) {
  Json line = Json::object();
  line["id"] = id;
  line[ok ? "ok" : "err"] = std::move(value);
  return line;
}

void handle_line(const std::string& text, const std::shared_ptr<Output>& out, const std::shared_ptr<Pending>& pending,
                 const std::shared_ptr<ExitLoop>& loop) {
  auto parsed = json::read_strict(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    Json id = parsed && parsed->is_object() && parsed->contains("id") ? (*parsed)["id"] : Json(nullptr);
    out->line(reply_line(id, false, Json("invalid request line")));
    return;
  }
  const Json& request_json = *parsed;
  Json id = request_json.contains("id") ? request_json["id"] : Json(nullptr);

  framework::InvokeRequest request;
  request.command = request_json["cmd"].get<std::string>();
  if (request_json.contains("raw")) {
    auto bytes =
        request_json["raw"].is_string() ? base64::decode(request_json["raw"].get<std::string>()) : std::nullopt;
    if (!bytes) {
      out->line(reply_line(id, false, Json("invalid request line")));
      return;
    }
    request.payload = std::move(*bytes);
  } else {
    request.payload = request_json.contains("args") ? request_json["args"] : Json::object();
  }
  auto app = std::make_shared<RequestApp>(loop);
  request.app = app;
  request.channels = std::make_shared<HostChannels>(out, id);
  pending->add();
  request.responder = framework::Responder([out, pending, id, app](bool ok, Json value) {
    out->line(reply_line(id, ok, std::move(value)));
    app->replied();
    pending->done();
  });
  std::string name = request.command;
  framework::Responder responder = request.responder;
  if (!commands::invoke_handler(std::move(request))) {
    responder.reject(Json("command " + name + " not found"));
  }
}

enum class LineRead { line, too_long, end };

// Reads one line without its line feed. A line longer than `limit` is skipped to its
// end without being kept, so a huge line costs no memory.
LineRead read_request_line(std::streambuf& in, std::string& line, std::size_t limit) {
  line.clear();
  bool any = false;
  for (int c = in.sbumpc(); c != std::char_traits<char>::eof(); c = in.sbumpc()) {
    any = true;
    if (c == '\n') return LineRead::line;
    if (line.size() == limit) {
      line.clear();
      for (c = in.sbumpc(); c != std::char_traits<char>::eof() && c != '\n'; c = in.sbumpc()) {
      }
      return LineRead::too_long;
    }
    line.push_back(static_cast<char>(c));
  }
  return any ? LineRead::line : LineRead::end;
}

}  // namespace

void run_command_host(const std::vector<std::string>& args, std::istream& in, std::ostream& out, Environment env) {
  ignore_broken_pipes();
  platform::keep_freed_memory_for_reuse();
  scan_arguments_and_lock(args, env);
  // A stream tied to the output flushes it before a read, from the reader thread and
  // outside the output lock, while workers write replies: lines get repeated and
  // merged. Lines are read from the stream buffer, which never flushes a tie, and the
  // tie is cut as well; replies are flushed by the output's writer only.
  in.tie(nullptr);
  auto output = std::make_shared<Output>(out);
  auto pending = std::make_shared<Pending>();
  auto loop = std::make_shared<ExitLoop>();
  loop->set_before_exit([output] { output->close(); });
  std::thread([&in, output, pending, loop] {
    std::string text;
    for (;;) {
      const LineRead read =
          in.rdbuf() != nullptr ? read_request_line(*in.rdbuf(), text, kMaxRequestLine) : LineRead::end;
      if (read == LineRead::end) break;
      if (read == LineRead::too_long) {
        output->line(reply_line(nullptr, false, Json("request line too long")));
        continue;
      }
      if (text.empty()) continue;
      handle_line(text, output, pending, loop);
    }
    pending->wait_idle();
    loop->request_exit_without_code();
  }).detach();
  loop->run(env.run_event_handler);
}

}  // namespace norva::startup
