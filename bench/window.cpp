// Window benchmark, run under a display (scripts/headless-session.sh build/dev/bench_window):
//  1. start to first paint of norva-desktop against a minimal WebKitGTK window built from
//     the same libraries that shows the same page (target: ratio at most 1.1), and start to
//     the first interactive screen (the sign-in screen after start-up) against the same
//     minimal first paint (target: ratio at most 1.2); the page's size as embedded;
//  2. the bridge round trip of a small own command (median per call over batches;
//     target at most 1 ms);
//  3. the round trip of a 2 MiB sign_with_device_key payload (median; target at most 20 ms).
// It prints the figures and never fails on speed.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_context/app_context.hpp"
#include "app_context/asset_protocol.hpp"
#include "app_context/embedded_assets.hpp"
#include "credentials/device_credentials.hpp"
#include "main/command_table.hpp"
#include "main/window_framework.hpp"
#include "platform/json.hpp"
#include "platform/memory.hpp"
#include "shell/journey_argument.hpp"

// Last: Xlib's macros (Status, None, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- the minimal window: plain WebKitGTK, the same page, nothing of ours around it ----

int run_minimal_window() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "norva");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "norva");
  webkit_web_context_register_uri_scheme(
      context, "norva",
      [](WebKitURISchemeRequest* request, gpointer) {
        std::string key = norva::app_context::asset_key_for_request(webkit_uri_scheme_request_get_path(request));
        auto bytes = norva::app_context::embedded_asset_table().get(key);
        if (!bytes) bytes = norva::app_context::embedded_asset_table().get("/index.html");
        if (!bytes) key = "/index.html";
        auto* body = new std::vector<std::uint8_t>(std::move(*bytes));
        GBytes* data = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
        std::string type(norva::app_context::content_type_for(key));
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(data)), type.c_str());
        g_object_unref(stream);
        g_bytes_unref(data);
      },
      nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "NORVA minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { _exit(0); }), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "norva://app.localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- start to first paint, measured from outside through the X server ----

::Window find_window(Display* d, ::Window root, const std::string& title) {
  ::Window r, p, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &r, &p, &children, &n)) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = find_window(d, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

// Pixels of the page's accent green inside a part of the window.
bool accent_in(Display* d, ::Window w, int x0, int y0, unsigned width, unsigned height) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* image = XGetImage(d, w, x0, y0, width, height, AllPlanes, ZPixmap);
  if (!image) return false;
  bool found = false;
  for (int y = 0; y < image->height && !found; y += 2) {
    for (int x = 0; x < image->width && !found; ++x) {
      unsigned long px = XGetPixel(image, x, y);
      int r = static_cast<int>((px >> 16) & 0xff), g = static_cast<int>((px >> 8) & 0xff),
          b = static_cast<int>(px & 0xff);
      found = std::abs(r - 0x20) < 10 && std::abs(g - 0x58) < 10 && std::abs(b - 0x3f) < 10;
    }
  }
  XDestroyImage(image);
  return found;
}

// The brand mark in the top bar is on screen.
bool brand_painted(Display* d, ::Window w) { return accent_in(d, w, 0, 0, 200, 56); }

// The sign-in screen's green button is on screen: start-up has ended with a screen the
// user can act on (the installation-check screen has no green).
bool sign_in_painted(Display* d, ::Window w) { return accent_in(d, w, 300, 200, 500, 400); }

// Windows of other programs come and go while the tree is walked; a vanished window is
// not an error here.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

struct StartTimes {
  std::optional<double> first_paint;
  std::optional<double> interactive;
  std::optional<double> idle_rss_mib;
};

// Resident memory of a process and every process below it (WebKit's web and network
// processes are children of the window's process).
double tree_rss_mib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss_kib;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    FILE* f = std::fopen((entry.path() / "status").c_str(), "r");
    if (!f) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "PPid:", 5) == 0) parent[pid] = static_cast<pid_t>(std::atol(line + 5));
      if (std::strncmp(line, "VmRSS:", 6) == 0) rss_kib[pid] = std::atol(line + 6);
    }
    std::fclose(f);
  }
  long total = 0;
  for (const auto& [pid, kib] : rss_kib) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += kib;
        break;
      }
    }
  }
  return static_cast<double>(total) / 1024.0;
}

StartTimes time_to_first_paint(const std::vector<std::string>& argv, const std::string& title, const fs::path& home,
                               bool wait_interactive) {
  StartTimes times;
  XSetErrorHandler(ignore_x_errors);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return times;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CACHE_HOME=")) continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_text.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env_text.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) {
    XCloseDisplay(d);
    return times;
  }
  auto since_start = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  ::Window w = 0;
  while (Clock::now() - start < 30s) {
    if (!w) w = find_window(d, DefaultRootWindow(d), title);
    if (w && !times.first_paint && brand_painted(d, w)) times.first_paint = since_start();
    if (w && wait_interactive && !times.interactive && sign_in_painted(d, w)) times.interactive = since_start();
    if (times.first_paint && (!wait_interactive || times.interactive)) break;
    std::this_thread::sleep_for(2ms);
  }
  if (times.first_paint) {
    // Idle: the page has settled and nothing is asked of it.
    std::this_thread::sleep_for(3s);
    times.idle_rss_mib = tree_rss_mib(pid);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  XCloseDisplay(d);
  return times;
}

// ---- bridge round trips in this process ----

struct InProcess {
  norva::startup::BuiltWindow built;
  std::optional<std::string> eval(const std::string& body) {
    std::optional<std::expected<std::string, std::string>> done;
    built.window->run_script(body, [&](std::expected<std::string, std::string> r) { done = std::move(r); });
    built.runtime->iterate_until([&] { return done.has_value(); }, 120s);
    if (!done || !*done) return std::nullopt;
    return **done;
  }
};

// The page's clock is coarse (it counts in steps of a tenth of a millisecond or more),
// so calls are timed in batches: the time of one batch divided by its calls.
const char* kRoundTrips = R"(
  const handler = window.webkit.messageHandlers.norva;
  // Posted as the page's own invoke posts plain data: the object itself.
  const message = args.message;
  const perCall = [];
  let last = null;
  for (let b = 0; b < args.batches; b++) {
    const t0 = performance.now();
    for (let i = 0; i < args.batchSize; i++) last = JSON.parse(await handler.postMessage(message));
    perCall.push((performance.now() - t0) / args.batchSize);
  }
  perCall.sort((a, b) => a - b);
  const total = perCall.reduce((a, b) => a + b, 0);
  return {median: perCall[Math.floor(perCall.length / 2)], mean: total / perCall.length, last};
)";

std::string round_trip_script(const norva::json::Json& message, int batches, int batch_size = 1) {
  norva::json::Json args = {{"message", message}, {"batches", batches}, {"batchSize", batch_size}};
  return "const args = " + args.dump() + ";" + kRoundTrips;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does at start-up.
  norva::platform::keep_freed_memory_for_reuse();
  if (argc > 1 && std::strcmp(argv[1], "--minimal-window") == 0) return run_minimal_window();
  if (!std::getenv("DISPLAY")) {
    std::cerr << "bench_window needs a display: scripts/headless-session.sh " << argv[0] << '\n';
    return 2;
  }
  fs::path self = fs::canonical("/proc/self/exe");
  fs::path desktop = self.parent_path() / "norva-desktop";
  fs::path home = fs::temp_directory_path() / ("norva-bench-window-" + std::to_string(getpid()));
  fs::create_directories(home / "data");
  fs::create_directories(home / "cache");

  std::size_t embedded_bytes = 0;
  for (std::size_t i = 0; i < norva::app_context::generated::kEmbeddedFileCount; ++i) {
    embedded_bytes += norva::app_context::generated::kEmbeddedFiles[i].size;
  }
  std::printf("web UI as embedded (Brotli): %zu bytes in %zu files\n", embedded_bytes,
              norva::app_context::generated::kEmbeddedFileCount);

  const int runs = 7;
  std::vector<double> program, minimal, interactive, program_rss, minimal_rss;
  for (int i = 0; i < runs; ++i) {
    if (auto t = time_to_first_paint({self.string(), "--minimal-window"}, "NORVA minimal", home, false);
        t.first_paint) {
      minimal.push_back(*t.first_paint);
      if (t.idle_rss_mib) minimal_rss.push_back(*t.idle_rss_mib);
    }
    auto t = time_to_first_paint({desktop.string()}, "NORVA", home, true);
    if (t.first_paint) program.push_back(*t.first_paint);
    if (t.interactive) interactive.push_back(*t.interactive);
    if (t.idle_rss_mib) program_rss.push_back(*t.idle_rss_mib);
  }
  std::printf(
      "first paint, median of %d starts: norva-desktop %.1f ms (%zu ok), minimal WebKitGTK window %.1f ms "
      "(%zu ok)\n",
      runs, median(program), program.size(), median(minimal), minimal.size());
  if (!program.empty() && !minimal.empty()) {
    std::printf("first paint ratio program/minimal: %.3f (target at most 1.1)\n", median(program) / median(minimal));
  }
  std::printf("first interactive screen, median of %d starts: norva-desktop %.1f ms (%zu ok)\n", runs,
              median(interactive), interactive.size());
  if (!interactive.empty() && !minimal.empty()) {
    std::printf("first interactive screen / minimal first paint: %.3f (target at most 1.2)\n",
                median(interactive) / median(minimal));
  }
  std::printf("idle memory of the process tree, median: norva-desktop %.1f MiB, minimal WebKitGTK window %.1f MiB\n",
              median(program_rss), median(minimal_rss));
  if (!program_rss.empty() && !minimal_rss.empty()) {
    std::printf("idle memory ratio program/minimal: %.3f (target at most 1.1)\n", median(program_rss) / median(minimal_rss));
  }

  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  norva::shell::set_journey_argument({});
  auto built =
      norva::startup::build_window(norva::app_context::build_app_context(norva::app_context::embedded_asset_table()),
                                   norva::commands::invoke_handler, true, [](int) {});
  if (!built) {
    std::cerr << "bench_window: " << built.error() << '\n';
    return 1;
  }
  InProcess host{std::move(*built)};
  auto ready = Clock::now();
  while (host.eval("return document.documentElement.dataset.bridge ?? null") != "\"ready\"" &&
         Clock::now() - ready < 30s) {
  }

  auto small = host.eval(
      round_trip_script({{"cmd", "journey_mode_requested"}, {"args", norva::json::Json::object()}}, 51, 20));
  if (small) {
    auto r = norva::json::Json::parse(*small);
    std::printf(
        "bridge round trip journey_mode_requested, 51 batches of 20 calls: median %.3f ms per call, mean %.3f ms "
        "(target at most 1 ms)\n",
        r["median"].get<double>(), r["mean"].get<double>());
  }

  const std::string scope(64, 'b');
  host.eval(
      round_trip_script({{"cmd", "device_public_keys"}, {"args", {{"scope", scope}, {"createIfMissing", true}}}}, 1));
  std::string payload_b64(2 * 1024 * 1024, 'A');
  auto big = host.eval(round_trip_script(
      {{"cmd", "sign_with_device_key"}, {"args", {{"payloadB64", payload_b64}, {"scope", scope}}}}, 21));
  auto transport =
      host.eval(round_trip_script({{"cmd", "journey_mode_requested"}, {"args", {{"ignored", payload_b64}}}}, 21));
  if (transport) {
    auto r = norva::json::Json::parse(*transport);
    std::printf(
        "bridge round trip of a 2 MiB argument to journey_mode_requested (transport only), median of 21: "
        "%.3f ms\n",
        r["median"].get<double>());
  }
  // The same call without the bridge, in this process and on this thread: what the
  // bridge adds is the difference.
  std::vector<double> native;
  for (int i = 0; i < 21; ++i) {
    auto t0 = Clock::now();
    auto signed_payload = norva::credentials::sign_with_device_key(payload_b64, scope);
    native.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!signed_payload) break;
  }
  std::printf("sign_with_device_key with a 2 MiB payload, native call in this process, median of %zu: %.3f ms\n",
              native.size(), median(native));
  if (big) {
    auto r = norva::json::Json::parse(*big);
    std::string outcome = r["last"]["ok"].get<bool>() ? "signed" : "reply " + r["last"]["error"].dump();
    std::printf(
        "bridge round trip sign_with_device_key with a 2 MiB payload, median of 21: %.3f ms (%s; target at "
        "most 20 ms)\n",
        r["median"].get<double>(), outcome.c_str());
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  std::fflush(stdout);
  _exit(0);
}
