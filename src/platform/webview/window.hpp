#pragma once
// The window of the application over GTK 3 and WebKitGTK 4.1: the GTK main loop as the
// run loop, exit requests through the run-event handler, the app origin served from a
// custom scheme, and the bridge through which the page calls named commands.
//
// Everything here runs on the GTK main thread except `AppHandle::exit`,
// `Channel::send` and the replies of task commands, which may come from any thread
// and are carried to the main thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework.hpp"
#include "platform/webview/bridge.hpp"
#include "platform/webview/updater.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitContextMenu WebKitContextMenu;

namespace norva::webview {

// Runs `fn` on the GTK main thread: at once when called there, else queued in order.
void run_on_main_thread(std::function<void()> fn);

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Ends the process with the code (the program passes its own exit routine).
  using EndProcess = std::function<void(int code)>;

  // Opens the display; fails with a description when there is none.
  static std::expected<std::shared_ptr<Runtime>, std::string> create(EndProcess end_process);

  // The application handle that commands receive: `exit(code)` is an exit request.
  std::shared_ptr<framework::AppHandle> handle();

  void set_run_event_handler(framework::RunEventHandler handler);
  // An exit request (main thread): the run-event handler sees it and may prevent it;
  // otherwise the process ends with the code (0 without one).
  void request_exit(std::optional<int> code);
  // What a termination signal does: the window's close request.
  void set_close_request(std::function<void()> close_request);

  // The event loop of the program. SIGINT, SIGTERM and SIGHUP act as a close request
  // from the moment the runtime exists.
  [[noreturn]] void run_forever(framework::RunEventHandler handler);

  // For tests and benchmarks: runs the loop until `done` holds or the time is up.
  bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  explicit Runtime(EndProcess end_process) : end_process_(std::move(end_process)) {}
  EndProcess end_process_;
  framework::RunEventHandler handler_;
  std::function<void()> close_request_;
  std::shared_ptr<framework::AppHandle> handle_;
};

struct AssetReply {
  std::string content_type;
  std::optional<std::string> content_security_policy;
  std::vector<std::uint8_t> body;
};
// Answers a request to the app origin given its path (with query and fragment);
// none makes the request fail.
using AssetHandler = std::function<std::optional<AssetReply>(std::string_view request_path)>;

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool decorated = true;
  bool devtools = false;
  std::string scheme;                       // the app origin's scheme, registered as secure and CORS-enabled
  std::string host;                         // its one host
  std::string start_path;                   // the page the window opens
  std::span<const std::uint8_t> icon_rgba;  // square RGBA image, rows top to bottom
  int icon_side = 0;
  // The persistent profile of the web view (local storage survives restarts); none
  // gives an ephemeral one.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
};

struct WindowParts {
  WindowConfig config;
  AssetHandler assets;
  GrantCheck grants;
  std::optional<UpdaterPlugin> updater;
  framework::InvokeHandler invoke;
  // Where a link that the user opens in a new window goes (the system's browser, under
  // its own URL rule); the web view itself never opens a second window.
  std::function<void(std::string_view url)> open_external;
};

// What the bridge has done, for tests.
struct BridgeCounters {
  std::uint64_t calls = 0;
  std::uint64_t foreign_origin = 0;
  std::uint64_t not_granted = 0;
  std::uint64_t own_commands = 0;
  std::uint64_t refused_navigations = 0;
  std::uint64_t external_opens = 0;
  std::uint64_t web_process_ends = 0;  // the page's web process ended under it
  std::uint64_t page_reloads = 0;      // and the window loaded the page again
};

// Whether the window loads its page again after the page's web process has ended
// (crashed, killed for memory, or any other way): the first time, and later only when
// the page of the last such load has lived for a minute. A page that dies sooner
// cannot run here (a graphics driver that fails, too little memory), and loading it
// again would only loop: from then on the window stays without its page, and a close
// ends the program.
class PageReloadRule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSettleTime{60};

  // The web process ended at `now`: true when the page is to be loaded again.
  bool reload_after_end(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_reload_;
  bool given_up_ = false;
};

// What the page's context menu keeps: cut, copy, paste and select all, without the
// engine's navigation, reload, link, media, download and inspector entries and without
// separators left at an edge or doubled. The window shows no menu when nothing is left.
void keep_editing_actions(WebKitContextMenu* menu);

class Window {
 public:
  static std::expected<std::unique_ptr<Window>, std::string> create(WindowParts parts,
                                                                    std::shared_ptr<Runtime> runtime);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::string app_origin() const;
  std::string current_uri() const;
  GtkWidget* widget() const;
  WebKitWebView* web_view() const;
  BridgeCounters counters() const;

  // The close button: the page's close-requested listeners get the event and the
  // window stays; without listeners the window closes, which is an exit request.
  void request_close();

  // Runs an async function body in the page and hands back its result as JSON text
  // (or the exception's message). For tests and benchmarks.
  void run_script(const std::string& body, std::function<void(std::expected<std::string, std::string>)> done);
  // Saves what the web view shows as a PNG file.
  void snapshot_png(const std::filesystem::path& file, std::function<void(bool)> done);
  // Lets exactly one navigation to another origin through, to show what a foreign page
  // can reach (nothing). Tests only.
  void load_foreign_page_for_testing(const std::string& html, const std::string& base_uri);

  struct Core;

 private:
  explicit Window(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace norva::webview
