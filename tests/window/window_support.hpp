#pragma once
// The real window in this test process: the program's context and command table, a
// fresh profile, and helpers to run scripts in the page and wait for the loop.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_context/app_context.hpp"
#include "main/command_table.hpp"
#include "main/window_framework.hpp"
#include "platform/json.hpp"
#include "shell/journey_argument.hpp"
#include "test_support.hpp"

namespace norva::test {

inline bool have_display() { return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr; }

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display: run the tests inside scripts/headless-session.sh";
    std::filesystem::create_directories(temp_ / "data");
    std::filesystem::create_directories(temp_ / "cache");
    data_env_.emplace("XDG_DATA_HOME", (temp_ / "data").string());
    cache_env_.emplace("XDG_CACHE_HOME", (temp_ / "cache").string());
    shell::reset_journey_argument_for_testing();
    shell::set_journey_argument({});
    auto built = startup::build_window(
        app_context::build_app_context(app_context::embedded_asset_table()),
        [this](framework::InvokeRequest&& request) { return handle(std::move(request)); }, true,
        [this](int code) {
          exit_codes_.push_back(code);
          if (on_exit_) on_exit_(code);
        });
    ASSERT_TRUE(built.has_value()) << built.error();
    built_ = std::move(*built);
    ASSERT_TRUE(wait_for_page()) << "the page did not load";
  }

  // A worker still running when the window is gone would outlive what it reports to.
  void TearDown() override {
    for (auto& worker : workers_) worker.join();
  }

  // The program's invoke handler, plus one test command that reports progress on a
  // channel from a worker thread.
  bool handle(framework::InvokeRequest&& request) {
    ++handler_calls_;
    if (request.command == "test_progress") {
      const auto& args = std::get<json::Json>(request.payload);
      std::string ref = args.value("onProgress", std::string());
      std::uint64_t id = std::stoull(ref.substr(ref.find(':') + 1));
      auto channel = request.channels->channel(id);
      workers_.emplace_back([channel, responder = request.responder] {
        channel->send(json::Json{{"step", 1}});
        channel->send(json::Json{{"step", 2}});
        responder.resolve(json::Json("done"));
      });
      return true;
    }
    // Answers only when the test says so (through held_responder_ and held_channel_).
    if (request.command == "test_hold") {
      const auto& args = std::get<json::Json>(request.payload);
      std::string ref = args.value("onProgress", std::string());
      held_channel_ = request.channels->channel(std::stoull(ref.substr(ref.find(':') + 1)));
      held_responder_ = request.responder;
      return true;
    }
    if (request.command == "test_echo") {
      request.responder.resolve(std::get<json::Json>(request.payload));
      return true;
    }
    return commands::invoke_handler(std::move(request));
  }

  // Counts the loads of the web view that reach `event` (started or finished). The
  // handler shares the count and stays connected for the view's life, so an early
  // return leaves nothing dangling.
  // From the next page load on, the page gets a recording delivery hook in place of its
  // own (installed before its bundle runs), so that everything sent to it shows in
  // `window.__delivered`; `window.__hooked` tells that the hook is in place.
  void hook_deliveries() {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(built_.window->web_view());
    WebKitUserScript* hook = webkit_user_script_new(
        "window.__hooked = true; Object.defineProperty(window, '__NORVA_IPC__', {value: {deliver(id, m) {"
        " (window.__delivered = window.__delivered || []).push([id, JSON.parse(m)]); }}});",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, hook);
    webkit_user_script_unref(hook);
  }

  std::shared_ptr<int> count_loads(WebKitLoadEvent event) {
    struct Counter {
      WebKitLoadEvent event;
      std::shared_ptr<int> count;
    };
    auto count = std::make_shared<int>(0);
    g_signal_connect_data(
        built_.window->web_view(), "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
          auto* counter = static_cast<Counter*>(data);
          if (event == counter->event) ++*counter->count;
        }),
        new Counter{event, count}, [](gpointer data, GClosure*) { delete static_cast<Counter*>(data); },
        GConnectFlags(0));
    return count;
  }
  std::shared_ptr<int> count_finished_loads() { return count_loads(WEBKIT_LOAD_FINISHED); }

  bool wait_for_page() {
    // The page's start-up has ended (either way) once it marks the root element; until
    // then it is still calling its own commands.
    return wait_until(
        [&] {
          return eval("return document.documentElement.dataset.bridge === 'ready' && "
                      "document.documentElement.dataset.startup !== undefined") == "true";
        },
        std::chrono::seconds(30));
  }

  // Runs an async function body in the page; the result as JSON text.
  std::optional<std::string> eval(const std::string& body,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
    built_.window->run_script(body, [done](std::expected<std::string, std::string> r) { *done = std::move(r); });
    built_.runtime->iterate_until([&] { return done->has_value(); }, timeout);
    if (!done->has_value() || !done->value()) return std::nullopt;
    return done->value().value();
  }

  json::Json eval_json(const std::string& body) {
    auto text = eval(body);
    if (!text) return json::Json("<script failed>");
    return json::Json::parse(*text);
  }

  // Posts one raw call to the window's message handler, as the page's bridge does.
  json::Json call(const std::string& message_json) {
    return eval_json("const raw = await window.webkit.messageHandlers.norva.postMessage(" +
                     json::Json(message_json).dump() + "); return JSON.parse(raw);");
  }

  template <class F>
  bool wait_until(F done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      built_.runtime->iterate_until([] { return false; }, std::chrono::milliseconds(20));
    }
    return true;
  }

  void pump(std::chrono::milliseconds time) {
    built_.runtime->iterate_until([] { return false; }, time);
  }

  TempDir temp_;
  std::optional<ScopedEnv> data_env_;
  std::optional<ScopedEnv> cache_env_;
  startup::BuiltWindow built_;
  std::vector<int> exit_codes_;
  // Runs where the process would end, after the code is recorded.
  std::function<void(int)> on_exit_;
  std::atomic<int> handler_calls_{0};
  std::vector<std::thread> workers_;
  std::optional<framework::Responder> held_responder_;
  std::shared_ptr<framework::Channel> held_channel_;
};

}  // namespace norva::test
