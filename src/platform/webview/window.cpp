/*
 * Hosts the app page in one GTK window holding a WebKit view, and runs the bridge between page and
 * program on the GLib main loop. Runtime owns the loop, the signal handling and exit requests.
 * Window::create builds a Core holding the view, its web context and the page's event listeners,
 * and connects WebKit and GTK signals to free functions that get the Core pointer. Page calls
 * arrive as script messages, pass read_call and gate_call, and are answered through a Responder
 * whose reply is sent on the loop's thread. A generation number, raised on each committed load and
 * each web-process end, keeps late channel messages and events from reaching a newer page.
 */
#include "platform/webview/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <cmath>
#include <iostream>
#include <map>
#include <mutex>
#include <utility>

namespace norva::webview {

using json::Json;

namespace {

// Carries a function through a GLib source's data pointer. run_main_call runs it, and
// free_main_call deletes the box when the source is destroyed.
struct MainCall {
  std::function<void()> fn;
};

// G_SOURCE_REMOVE makes the idle source fire once, after which GLib calls free_main_call.
gboolean run_main_call(gpointer data) {
  static_cast<MainCall*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_main_call(gpointer data) { delete static_cast<MainCall*>(data); }

// True when the calling thread owns the default main context, as the thread running the loop does.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Event names as the framework accepts them.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The event a page listens for to take over closing the window; on_delete_event looks for a
// listener of this name.
constexpr std::string_view kCloseRequested = "norva://close-requested";
// The script message handler's name; the signal detail "::norva" in Window::create must match it.
constexpr const char* kHandlerName = "norva";

}  // namespace

// Strips the menu down to cut, copy, paste and select all, keeping separators only between kept
// groups. For example, [Back, sep, Copy, Paste, sep, Inspect] loses Inspect and the separator
// above it, keeps Paste and Copy and the separator above Copy, and loses Back. The top separator
// is then removed, leaving [Copy, Paste].
void keep_editing_actions(WebKitContextMenu* menu) {
  // Walks from the end, so that removing an item leaves the positions still to visit.
  bool separator_below = true;  // the menu's end counts as one: no separator at the bottom
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    bool keep = false;
    if (webkit_context_menu_item_is_separator(item)) {
      // A separator directly above another kept separator, or above the menu's end, is dropped, so
      // runs of separators collapse to one.
      keep = !separator_below;
    } else {
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
          keep = true;
          break;
        default:
          break;
      }
    }
    if (keep) {
      // Keeping an action resets the flag, so the next separator found above it may stay.
      separator_below = webkit_context_menu_item_is_separator(item) != FALSE;
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  // A separator left at the top.
  if (webkit_context_menu_get_n_items(menu) > 0) {
    WebKitContextMenuItem* first = webkit_context_menu_get_item_at_position(menu, 0);
    if (webkit_context_menu_item_is_separator(first)) webkit_context_menu_remove(menu, first);
  }
}

// The first web-process end always reloads and records the time. An end less than kSettleTime
// after the last reload gives up, and given_up_ then refuses every later end as well.
bool PageReloadRule::reload_after_end(Clock::time_point now) {
  if (given_up_ || (last_reload_ && now - *last_reload_ < kSettleTime)) {
    given_up_ = true;
    return false;
  }
  last_reload_ = now;
  return true;
}

// On the loop's thread the function runs before this returns; from any other thread it runs later
// on the loop, in the order the idle sources were added.
void run_on_main_thread(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Always through a source: g_main_context_invoke would run the function on the
  // calling thread whenever the loop happens to be between two iterations.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn)}, free_main_call);
}

// ---------------------------------------------------------------------------------
// Runtime

namespace {

// The application handle the framework receives. It holds the runtime only weakly: Runtime keeps
// this handle in handle_, and a strong pointer back would keep both alive forever.
class RuntimeHandle final : public framework::AppHandle {
 public:
  explicit RuntimeHandle(std::weak_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
  // The exit request always moves to the loop's thread, and is dropped if the runtime is gone by
  // then.
  void exit(int code) override {
    run_on_main_thread([runtime = runtime_, code] {
      if (auto r = runtime.lock()) r->request_exit(code);
    });
  }

 private:
  std::weak_ptr<Runtime> runtime_;
};

}  // namespace

// The steps run in a fixed order: environment cleared, GTK started, runtime and its handle made,
// then the signals taken over.
std::expected<std::shared_ptr<Runtime>, std::string> Runtime::create(EndProcess end_process) {
#ifndef NORVA_TEST_AUTOMATION
  // WebKit opens a remote inspector on the address these name, and whoever reaches it
  // drives the page and with it the bridge. Cleared before WebKit starts, so neither
  // this process nor the web processes it starts see them. (WebDriver reaches the
  // automation build through the first one.)
  for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) g_unsetenv(name);
#endif
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(
        "cannot open a display (DISPLAY or WAYLAND_DISPLAY); on a machine without one run the program under "
        "scripts/headless-session.sh");
  }
  // The handle needs the runtime already owned by a shared_ptr, since it keeps a weak_ptr to it.
  std::shared_ptr<Runtime> runtime(new Runtime(std::move(end_process)));
  runtime->handle_ = std::make_shared<RuntimeHandle>(runtime);
  // Taken over at once, so that a signal that comes before the loop runs waits for it
  // instead of ending the process.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // SIGINT, SIGTERM and SIGHUP each become a close request when a window has set one, so the
    // page's close listeners get a say; otherwise they become an exit request without a code. The
    // source stays installed, so every repeat of a signal is handled the same way, and the
    // weak_ptr box is deleted when the source is destroyed.
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, sig,
        [](gpointer data) -> gboolean {
          auto self = static_cast<std::weak_ptr<Runtime>*>(data)->lock();
          // A runtime already gone turns the signal into a no-op, but the source keeps running.
          if (!self) return G_SOURCE_CONTINUE;
          if (self->close_request_) {
            self->close_request_();
          } else {
            self->request_exit(std::nullopt);
          }
          return G_SOURCE_CONTINUE;
        },
        new std::weak_ptr<Runtime>(runtime), [](gpointer data) { delete static_cast<std::weak_ptr<Runtime>*>(data); });
  }
  return runtime;
}

std::shared_ptr<framework::AppHandle> Runtime::handle() { return handle_; }

void Runtime::set_run_event_handler(framework::RunEventHandler handler) { handler_ = std::move(handler); }

void Runtime::set_close_request(std::function<void()> close_request) { close_request_ = std::move(close_request); }

// The run-event handler may set exit_prevented to keep the process alive. Otherwise end_process_
// gets the code, or 0 when there is none: request_exit(std::nullopt) ends with end_process_(0).
void Runtime::request_exit(std::optional<int> code) {
  framework::RunEvent event;
  event.kind = framework::RunEvent::Kind::exit_requested;
  event.exit_code = code;
  if (handler_) handler_(*handle_, event);
  // Without an end_process_ function nothing ends even when no handler prevents it.
  if (!event.exit_prevented && end_process_) end_process_(code.value_or(0));
}

// Replaces any handler set earlier and sends the ready event once. The loop never returns, so the
// process ends only through end_process_.
void Runtime::run_forever(framework::RunEventHandler handler) {
  handler_ = std::move(handler);
  framework::RunEvent ready;
  ready.kind = framework::RunEvent::Kind::ready;
  if (handler_) handler_(*handle_, ready);
  for (;;) g_main_context_iteration(nullptr, TRUE);
}

// done is checked before any iteration, so a condition already true returns true at once.
// Otherwise the loop iterates until done holds (true) or the deadline passes (false).
bool Runtime::iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake at least every few milliseconds to look at the clock.
    guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // When another source woke the loop first, the unused tick is removed, so 5 ms timers do not
    // pile up over many iterations.
    if (GSource* s = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(s);
  }
  return true;
}

// ---------------------------------------------------------------------------------
// Window

struct Window::Core : std::enable_shared_from_this<Window::Core> {
  // The configuration and the callbacks the window was built with: grants, invoke, assets,
  // updater, open_external.
  WindowParts parts;
  std::shared_ptr<Runtime> runtime;
  std::string app_origin;
  // window and view are set to null in on_destroy. The view belongs to the window as its child;
  // the Core holds its own references to context and content, released in ~Core.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Copied out whole by Window::counters.
  BridgeCounters counters;
  // Lets exactly one navigation to a foreign origin through on_decide_policy; set by
  // load_foreign_page_for_testing.
  bool allow_foreign_once = false;
  // The page's identity: a new page load (reload included) gets a new generation, so
  // channel messages and events of an earlier page are dropped.
  std::uint64_t generation = 1;
  struct Listener {
    std::string event;
    std::uint64_t handler;
  };
  // Keyed by the event id handed to the page; cleared whenever the page's generation changes.
  std::map<std::uint64_t, Listener> listeners;
  // Starts at 1 and is never reset, so an id is not reused even across page loads.
  std::uint64_t next_event_id = 1;
  PageReloadRule reload_rule;

  // Handlers are disconnected first because they carry this raw pointer. Destroying the window
  // also takes the view it contains; then the references taken in create are released.
  ~Core() {
    if (view) g_signal_handlers_disconnect_by_data(view, this);
    if (content) g_signal_handlers_disconnect_by_data(content, this);
    if (context) g_signal_handlers_disconnect_by_data(context, this);
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
  }

  // Judged by the view's current URI, not by anything the message carries.
  bool sender_is_app_page() const {
    auto origin = origin_of(current_uri());
    return origin && *origin == app_origin;
  }

  std::string current_uri() const {
    // After the window is destroyed the view is null; "" then has no origin, so nothing counts as
    // the app page.
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
  }

  // Calls the page's delivery hook with a callback id and a JSON message.
  void deliver(std::uint64_t callback_id, const std::string& message_json, std::uint64_t page_generation) {
    // Dropped when the window is closed, when the message belongs to an earlier page, or when the
    // view no longer shows the app origin.
    if (!view || page_generation != generation || !sender_is_app_page()) return;
    // The message text becomes an ASCII-only JSON string literal that the page parses again.
    // Callback 4 with message {"a":1} gives
    // window.__NORVA_IPC__&&window.__NORVA_IPC__.deliver(4,"{\"a\":1}").
    std::string script = "window.__NORVA_IPC__&&window.__NORVA_IPC__.deliver(" + std::to_string(callback_id) + "," +
                         Json(message_json).dump(-1, ' ', true, Json::error_handler_t::replace) + ")";
    // No callback is given: the script's result and any error are ignored.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  bool has_close_listener() const {
    for (const auto& [id, l] : listeners) {
      if (l.event == kCloseRequested) return true;
    }
    return false;
  }

  // One event per close listener, in ascending id order, with a null payload and the listener's
  // own id.
  void emit_close_requested() {
    for (const auto& [id, l] : listeners) {
      if (l.event != kCloseRequested) continue;
      Json event = Json::object();
      event["event"] = l.event;
      event["id"] = id;
      event["payload"] = nullptr;
      deliver(l.handler, event.dump(), generation);
    }
  }

  // Runs `fn` once the page has handled everything sent to it so far: a script sent
  // now finishes only after those. A page that does not answer within a second is
  // not waited for.
  void after_page_caught_up(std::function<void()> fn);

  void on_call(JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_event_command(std::string_view name, const Json& args, const framework::Responder& responder);
};

namespace {

// A reply the page waits for; released on the main thread whichever thread drops it.
struct PendingReply {
  // The reference taken in the constructor keeps the reply and its JS context alive while a
  // command runs, possibly on another thread.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // Whichever thread drops the last shared_ptr, the unrefs themselves happen on the loop's thread.
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    auto release = [r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_main_thread()) {
      release();
    } else {
      run_on_main_thread(release);
    }
  }
  // The page receives the reply as a string holding the wire_reply JSON.
  void send(const std::string& text) const {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// The application handle that one call from the page sees. An exit that the command
// asks for waits until the command's reply has reached the page, so the reply is
// never lost to the exit.
class CallApp final : public framework::AppHandle {
 public:
  // One per call. It shares the runtime's handle and holds the Core weakly, so a pending exit does
  // not keep the window alive.
  CallApp(std::weak_ptr<Window::Core> core, std::shared_ptr<framework::AppHandle> app)
      : core_(std::move(core)), app_(std::move(app)) {}

  // A command that exits before replying has its code held: exit(3) before the response leaves
  // held_ as [3] until replied() forwards it. After the reply, each exit is forwarded at once.
  void exit(int code) override {
    std::vector<int> codes;
    {
      std::lock_guard lock(mutex_);
      held_.push_back(code);
      // Swapping under the lock hands each held code to exactly one forward, which runs outside
      // the lock.
      if (replied_) codes.swap(held_);
    }
    forward(std::move(codes));
  }

  // The reply has been handed to the page.
  void replied() {
    std::vector<int> codes;
    {
      std::lock_guard lock(mutex_);
      replied_ = true;
      codes.swap(held_);
    }
    forward(std::move(codes));
  }

 private:
  // On the loop's thread it first waits for the page to run the reply's script, then calls exit
  // once per code in the order received. With the window gone, the codes are passed on at once.
  void forward(std::vector<int> codes) {
    if (codes.empty()) return;
    run_on_main_thread([core = core_, app = app_, codes = std::move(codes)] {
      auto pass_on = [app, codes] {
        for (int code : codes) app->exit(code);
      };
      if (auto c = core.lock()) {
        c->after_page_caught_up(std::move(pass_on));
      } else {
        pass_on();
      }
    });
  }

  std::weak_ptr<Window::Core> core_;
  std::shared_ptr<framework::AppHandle> app_;
  std::mutex mutex_;
  bool replied_ = false;
  std::vector<int> held_;
};

// Bound to the page generation at the time of the call, so once the page reloads, deliver drops
// its messages.
class PageChannel final : public framework::Channel {
 public:
  PageChannel(std::weak_ptr<Window::Core> core, std::uint64_t id, std::uint64_t generation)
      : core_(std::move(core)), id_(id), generation_(generation) {}
  void send(const Json& message) override {
    // The message is serialised on the sending thread; only the delivery moves to the loop.
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    run_on_main_thread([core = core_, id = id_, generation = generation_, text = std::move(text)] {
      if (auto c = core.lock()) c->deliver(id, text, generation);
    });
  }

 private:
  std::weak_ptr<Window::Core> core_;
  std::uint64_t id_;
  std::uint64_t generation_;
};

// Makes a channel for each id the page names, each tied to the generation captured when the call
// arrived.
class PageChannels final : public framework::ChannelSink {
 public:
  PageChannels(std::weak_ptr<Window::Core> core, std::uint64_t generation)
      : core_(std::move(core)), generation_(generation) {}
  std::shared_ptr<framework::Channel> channel(std::uint64_t id) override {
    return std::make_shared<PageChannel>(core_, id, generation_);
  }

 private:
  std::weak_ptr<Window::Core> core_;
  std::uint64_t generation_;
};

// Nesting limit for json_from_script. Args start at depth 1, and a value nested deeper than this
// fails the whole conversion.
constexpr int kMaxDepth = 127;

// The whole text: a script string may hold NUL characters, which a C string would cut.
std::string script_string(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

// A value the page posted, as JSON: what JSON.stringify would have written, read the
// way the strict reader reads it (integers apart from fractions, non-finite numbers as
// null, undefined and functions left out of objects and null in arrays), without
// turning large strings into JSON text and back.
std::optional<Json> json_from_script(JSCValue* value, int depth) {
  // Too deep a value fails the whole call rather than being cut off.
  if (depth > kMaxDepth) return std::nullopt;
  // null, undefined and functions become JSON null here; inside objects, undefined and functions
  // are left out further down instead.
  if (jsc_value_is_null(value) || jsc_value_is_undefined(value) || jsc_value_is_function(value)) return Json(nullptr);
  if (jsc_value_is_boolean(value)) return Json(jsc_value_to_boolean(value) != FALSE);
  if (jsc_value_is_number(value)) {
    double d = jsc_value_to_double(value);
    if (!std::isfinite(d)) return Json(nullptr);
    // Whole numbers become integers: 5 gives u64 5 and -3 gives i64 -3. 2^64 and above, below
    // -2^63, and any fraction such as 1.5 stay double.
    if (d == std::trunc(d)) {
      if (d >= 0 && d < 18446744073709551616.0) return Json(static_cast<std::uint64_t>(d));
      if (d < 0 && d >= -9223372036854775808.0) return Json(static_cast<std::int64_t>(d));
    }
    return Json(d);
  }
  if (jsc_value_is_string(value)) return Json(script_string(value));
  if (jsc_value_is_array(value)) {
    // The length is read as a double and truncated by the cast.
    JSCValue* length_value = jsc_value_object_get_property(value, "length");
    double length = jsc_value_to_double(length_value);
    g_object_unref(length_value);
    Json out = Json::array();
    // Each index is read through the property getter, so a hole reads as undefined and becomes
    // null.
    for (guint i = 0; i < static_cast<guint>(length); ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, i);
      auto converted = json_from_script(item, depth + 1);
      g_object_unref(item);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return out;
  }
  if (jsc_value_is_object(value)) {
    Json out = Json::object();
    // When there are no names the list may be null; the loop guard then skips it.
    gchar** names = jsc_value_object_enumerate_properties(value);
    for (gchar** name = names; name && *name; ++name) {
      JSCValue* member = jsc_value_object_get_property(value, *name);
      bool skip = jsc_value_is_undefined(member) || jsc_value_is_function(member);
      // A skipped member gets a placeholder only so that the failure check below passes; it is
      // never stored.
      std::optional<Json> converted = skip ? std::optional<Json>(Json()) : json_from_script(member, depth + 1);
      g_object_unref(member);
      if (!converted) {
        g_strfreev(names);
        return std::nullopt;
      }
      if (!skip) out[*name] = std::move(*converted);
    }
    g_strfreev(names);
    return out;
  }
  // Any other kind of value fails the conversion.
  return std::nullopt;
}

// The page's call: the JSON text of {cmd, args} (or {cmd, raw}), or the object itself.
std::optional<WireCall> read_call(JSCValue* value) {
  // A string goes through the same parser as JSON text, "raw" included. The object form reads only
  // "cmd" and "args".
  if (jsc_value_is_string(value)) return parse_wire_call(script_string(value));
  if (!jsc_value_is_object(value) || jsc_value_is_array(value)) return std::nullopt;
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  JSCValue* args = jsc_value_object_get_property(value, "args");
  std::optional<WireCall> call;
  if (jsc_value_is_string(cmd) &&
      (jsc_value_is_undefined(args) || jsc_value_is_null(args) || jsc_value_is_object(args))) {
    // Absent args give an empty object; null args become JSON null.
    auto payload = jsc_value_is_undefined(args) ? std::optional<Json>(Json::object()) : json_from_script(args, 1);
    if (payload) call = WireCall{script_string(cmd), std::move(*payload)};
  }
  // Both property reads return new references, so they are released on every outcome through this
  // single exit.
  g_object_unref(cmd);
  g_object_unref(args);
  return call;
}

// Only a value json::is_integer_literal accepts is read, so "3" as a string is refused.
std::optional<std::uint64_t> unsigned_member(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !json::is_integer_literal(*it)) return std::nullopt;
  return json::as_u64(*it);
}

}  // namespace

// Both listen and unlisten require a valid "event"; every name other than "listen" is handled the
// way unlisten is.
void Window::Core::handle_event_command(std::string_view name, const Json& args,
                                        const framework::Responder& responder) {
  const Json* event = args.is_object() && args.contains("event") ? &args["event"] : nullptr;
  if (!event || !event->is_string() || !valid_event_name(event->get_ref<const std::string&>())) {
    responder.reject(Json("invalid args `event` for command `plugin:event|" + std::string(name) + "`"));
    return;
  }
  if (name == "listen") {
    auto handler = unsigned_member(args, "handler");
    if (!handler) {
      responder.reject(Json("invalid args `handler` for command `plugin:event|listen`"));
      return;
    }
    // The page keeps this id and passes it back as "eventId" to unlisten.
    std::uint64_t id = next_event_id++;
    listeners[id] = {event->get<std::string>(), *handler};
    responder.resolve(Json(id));
    return;
  }
  auto id = unsigned_member(args, "eventId");
  if (!id) {
    responder.reject(Json("invalid args `eventId` for command `plugin:event|unlisten`"));
    return;
  }
  // An unknown id also resolves with null, since erasing a missing key does nothing.
  listeners.erase(*id);
  responder.resolve(Json(nullptr));
}

namespace {

// One wait for the page: whichever comes first, the script's end or the time limit,
// runs the function; the other finds it gone.
struct CatchUp {
  // std::exchange empties fn, so of the timeout and the script completion, only the first runs the
  // function.
  std::function<void()> fn;
  void run() {
    if (auto f = std::exchange(fn, nullptr)) f();
  }
};

}  // namespace

// With no view there is nothing to wait for, so fn runs at once. The timer and the script each
// hold their own heap shared_ptr to the same CatchUp and delete it when done.
void Window::Core::after_page_caught_up(std::function<void()> fn) {
  if (!view) {
    fn();
    return;
  }
  auto wait = std::make_shared<CatchUp>(CatchUp{std::move(fn)});
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 1000,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<CatchUp>*>(data))->run();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<CatchUp>(wait), [](gpointer data) { delete static_cast<std::shared_ptr<CatchUp>*>(data); });
  // The script "0" runs after everything already sent to the page, so its completion means any
  // earlier reply has been processed.
  webkit_web_view_evaluate_javascript(
      view, "0", 1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<CatchUp>> wait(static_cast<std::shared_ptr<CatchUp>*>(data));
        GError* error = nullptr;
        // The result and any error are only freed: a failed script counts as the page having
        // caught up.
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        (*wait)->run();
      },
      new std::shared_ptr<CatchUp>(wait));
}

// Every call is counted first, then checked and answered through the responder.
void Window::Core::on_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  ++counters.calls;
  // A page from anywhere else reaches nothing, not even an error reply.
  if (!sender_is_app_page()) {
    ++counters.foreign_origin;
    return;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  auto app = std::make_shared<CallApp>(weak_from_this(), runtime->handle());
  // Callable from any thread: the reply text is built on the calling thread, then sent on the
  // loop's thread, after which replied() releases any held exits.
  framework::Responder responder([pending, app](bool ok, Json v) {
    std::string text = wire_reply(ok, v);
    run_on_main_thread([pending, app, text = std::move(text)] {
      pending->send(text);
      app->replied();
    });
  });

  std::optional<WireCall> call = read_call(value);
  if (!call) {
    // This rejection reaches the page, since its origin has already been checked.
    responder.reject(Json("invalid IPC message"));
    return;
  }

  // The grant check uses this window's label from the configuration.
  switch (gate_call(call->command, current_uri(), app_origin, parts.config.label, parts.grants)) {
    case GateDecision::foreign_origin:
      ++counters.foreign_origin;
      return;
    case GateDecision::not_granted:
      ++counters.not_granted;
      responder.reject(Json(refusal_text(call->command, parts.config.label)));
      return;
    case GateDecision::framework_command: {
      const Json empty = Json::object();
      // A raw payload gives framework commands an empty object as their args.
      const Json& args = std::holds_alternative<Json>(call->payload) ? std::get<Json>(call->payload) : empty;
      std::string_view name = call->command;
      if (name.starts_with("plugin:event|")) {
        // 13 and 15 are the lengths of "plugin:event|" and "plugin:updater|", so the handlers see
        // only the command's last part.
        handle_event_command(name.substr(13), args, responder);
      } else if (name.starts_with("plugin:updater|") && parts.updater) {
        parts.updater->handle(name.substr(15), args, responder);
      } else {
        responder.reject(Json("command " + call->command + " not found"));
      }
      return;
    }
    case GateDecision::own_command:
      break;
  }

  ++counters.own_commands;
  framework::InvokeRequest request;
  request.command = call->command;
  request.payload = std::move(call->payload);
  request.app = app;
  // The channels are tied to the generation current when the call arrived.
  request.channels = std::make_shared<PageChannels>(weak_from_this(), generation);
  request.responder = responder;
  // A missing invoke function, or one returning false, answers "not found".
  if (!parts.invoke || !parts.invoke(std::move(request))) {
    responder.reject(Json("command " + call->command + " not found"));
  }
}

namespace {

// Serves the app's assets for the registered scheme. Any failure ends the request with a not-found
// error.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // The web context may outlive the window (a scheme cannot be unregistered), so the
  // handler holds the window only weakly.
  auto core = static_cast<std::weak_ptr<Window::Core>*>(data)->lock();
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto origin = origin_of(uri);
  std::optional<AssetReply> reply;
  // Only requests under the app origin are served; another host under the same scheme is not
  // found.
  if (core && origin && *origin == core->app_origin && core->parts.assets) {
    // The path with its query and fragment: everything after the authority.
    std::string_view rest = std::string_view(uri).substr(origin->size());
    reply = core->parts.assets(rest.empty() ? std::string_view("/") : rest);
  }
  if (!reply) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset unavailable");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap, and GBytes frees it through the free function, so the bytes are
  // not copied.
  auto* body = new std::vector<std::uint8_t>(std::move(reply->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, reply->content_type.c_str());
  // The Content-Security-Policy header is added only when the asset reply carries one.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", reply->content_type.c_str());
  if (reply->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", reply->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Decides new-window and navigation requests; all other decision types return FALSE and keep
// WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* core = static_cast<Window::Core*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A link the user opens in a new window (target "_blank") goes to the browser; a
    // script's own attempt, without the user's click, goes nowhere.
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The browser opens the link only when all of these hold: a URI, a user gesture, an
    // open_external callback, and the app page as the current page. The view itself never follows
    // it.
    if (uri && webkit_navigation_action_is_user_gesture(action) && core->parts.open_external &&
        core->sender_is_app_page()) {
      ++core->counters.external_opens;
      core->parts.open_external(uri);
    } else {
      ++core->counters.refused_navigations;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto origin = origin_of(uri ? uri : "");
    // App-origin navigations always go ahead; a foreign one goes ahead only once after
    // load_foreign_page_for_testing.
    if (origin && *origin == core->app_origin) {
      webkit_policy_decision_use(decision);
    } else if (core->allow_foreign_once) {
      core->allow_foreign_once = false;
      webkit_policy_decision_use(decision);
    } else {
      ++core->counters.refused_navigations;
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;
}

// Returning TRUE suppresses the menu when none of the editing actions is left.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  keep_editing_actions(menu);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Returning null refuses every request for a new view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
  ++static_cast<Window::Core*>(data)->counters.refused_navigations;
  return nullptr;  // no second web view, ever
}

// A committed load means a new document replaces the old one. Channels and events of the old page
// stop here: one made at generation 2 delivers nothing at 3.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* core = static_cast<Window::Core*>(data);
  ++core->generation;
  core->listeners.clear();
}

// Any other reason reads "ended".
const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "ended on request";
  }
  return "ended";
}

// Counted and handled the same way for every termination reason.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* core = static_cast<Window::Core*>(data);
  ++core->counters.web_process_ends;
  // The page died with its process. Its close listeners would take every close of the
  // window and answer none. Channel messages and events still on their way to it are
  // dropped as at a new load; a call's late reply goes back over the dead page's own
  // connection, which no later page shares.
  ++core->generation;
  core->listeners.clear();
  if (!core->reload_rule.reload_after_end(PageReloadRule::Clock::now())) {
    std::cerr << "the page's web process ended again (" << termination_text(reason)
              << ") within a minute of the page being loaded again: it is not loaded again, and a close of the "
                 "window ends the program\n";
    return;
  }
  ++core->counters.page_reloads;
  std::cerr << "the page's web process ended (" << termination_text(reason) << "): the page is loaded again\n";
  // A fresh start of the page: its start-up runs as after a restart of the program and
  // recovers what the journal and the delivery records keep.
  std::string start = core->app_origin + core->parts.config.start_path;
  webkit_web_view_load_uri(view, start.c_str());
}

// Returns TRUE to claim the message; on_call answers it, or leaves it unanswered.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<Window::Core*>(data)->on_call(value, reply);
  return TRUE;
}

// TRUE stops GTK from closing the window, leaving the page to decide. With no close listener, the
// close proceeds to destroy.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* core = static_cast<Window::Core*>(data);
  if (core->has_close_listener()) {
    core->emit_close_requested();
    return TRUE;  // the page decides
  }
  return FALSE;
}

// The view goes with the window, so both pointers are cleared and later calls on the Window become
// no-ops.
void on_destroy(GtkWidget*, gpointer data) {
  auto* core = static_cast<Window::Core*>(data);
  core->window = nullptr;
  core->view = nullptr;
  // The last window is gone: an exit request without a code.
  auto runtime = core->runtime;
  // The lambda holds its own copy of the runtime pointer.
  run_on_main_thread([runtime] { runtime->request_exit(std::nullopt); });
}

#ifdef NORVA_TEST_AUTOMATION
// Browser-test builds only: WebDriver (WebKitWebDriver) drives the one window. A
// session's first web view is the window's own, already showing the app page; a second
// window is never made. Closing the session closes the window, which ends the program.
// WebDriver ends its session without closing anything when the page's web process
// dies; a driver that then connects to the program again gets the same view.
constexpr const char* kViewGiven = "norva-view-given";

// One view per session, marked on the session object. Without a view, or after one has been handed
// out, it returns null.
WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<Window::Core*>(data);
  if (g_object_get_data(G_OBJECT(session), kViewGiven) || !core->view) return nullptr;
  g_object_set_data(G_OBJECT(session), kViewGiven, GINT_TO_POINTER(1));
  return core->view;
}

// The session is named after the window title.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, static_cast<Window::Core*>(data)->parts.config.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// WebDriver closing the view destroys the window, which leads through on_destroy to an exit
// request.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* core = static_cast<Window::Core*>(data);
  if (core->window) gtk_widget_destroy(core->window);
}
#endif

}  // namespace

// Builds the context, content manager, view and window in order and loads the start page. Only
// registering the message handler can fail here, and ~Core then cleans up whatever was made.
std::expected<std::unique_ptr<Window>, std::string> Window::create(WindowParts parts,
                                                                   std::shared_ptr<Runtime> runtime) {
  auto core = std::make_shared<Core>();
  core->parts = std::move(parts);
  core->runtime = std::move(runtime);
  const WindowConfig& cfg = core->parts.config;
  core->app_origin = cfg.scheme + "://" + cfg.host;

  WebKitWebsiteDataManager* data = nullptr;
  // With both directories set, site data is kept on disk; otherwise an ephemeral manager keeps
  // nothing past the process.
  if (cfg.data_dir && cfg.cache_dir) {
    data = webkit_website_data_manager_new("base-data-directory", cfg.data_dir->c_str(), "base-cache-directory",
                                           cfg.cache_dir->c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  // The context holds the manager, so this function's reference is dropped.
  core->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  // The app scheme counts as secure and allows CORS, so the page gets secure-context features and
  // can fetch from its own scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, cfg.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, cfg.scheme.c_str());
  // The weak box is deleted when the context drops the scheme handler.
  webkit_web_context_register_uri_scheme(
      core->context, cfg.scheme.c_str(), on_scheme_request, new std::weak_ptr<Core>(core),
      [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });

  core->content = webkit_user_content_manager_new();
  // The detail after "::" must equal kHandlerName; the handler is connected before the name is
  // registered.
  g_signal_connect(core->content, "script-message-with-reply-received::norva", G_CALLBACK(on_script_message),
                   core.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(core->content, kHandlerName, nullptr)) {
    return std::unexpected("cannot register the bridge's message handler");
  }

#ifdef NORVA_TEST_AUTOMATION
  webkit_web_context_set_automation_allowed(core->context, TRUE);
  g_signal_connect(core->context, "automation-started", G_CALLBACK(on_automation_started), core.get());
  constexpr gboolean kAutomated = TRUE;
#else
  constexpr gboolean kAutomated = FALSE;
#endif
  // The view gets the context and the content manager; is-controlled-by-automation is TRUE only in
  // automation builds.
  core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context, "user-content-manager",
                                            core->content, "is-controlled-by-automation", kAutomated, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(core->view);
#ifdef NORVA_TEST_AUTOMATION
  webkit_settings_set_enable_developer_extras(settings, cfg.devtools);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  // Script-opened windows are refused in WebKit's settings as well as by on_create.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);

  g_signal_connect(core->view, "decide-policy", G_CALLBACK(on_decide_policy), core.get());
  g_signal_connect(core->view, "create", G_CALLBACK(on_create), core.get());
  g_signal_connect(core->view, "context-menu", G_CALLBACK(on_context_menu), core.get());
  g_signal_connect(core->view, "load-changed", G_CALLBACK(on_load_changed), core.get());
  g_signal_connect(core->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), core.get());
#ifdef NORVA_TEST_AUTOMATION
  g_signal_connect(core->view, "close", G_CALLBACK(on_view_close), core.get());
#endif

  core->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(core->window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(core->window), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(core->window), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(core->window), cfg.decorated);
  // RGBA needs side*side*4 bytes: side 32 needs 4096. Any other size, or a side of 0, leaves the
  // window without an icon.
  if (cfg.icon_side > 0 && cfg.icon_rgba.size() == static_cast<std::size_t>(cfg.icon_side * cfg.icon_side * 4)) {
    // The pixels stay where they are: the image refers to the compiled-in data.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(cfg.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, cfg.icon_side,
                                               cfg.icon_side, cfg.icon_side * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(core->window), icon);
    g_object_unref(icon);
  }
  // The window takes the view as its child and destroys it with itself.
  gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
  g_signal_connect(core->window, "delete-event", G_CALLBACK(on_delete_event), core.get());
  g_signal_connect(core->window, "destroy", G_CALLBACK(on_destroy), core.get());

  std::string start = core->app_origin + cfg.start_path;
  webkit_web_view_load_uri(core->view, start.c_str());
  gtk_widget_show_all(core->window);
  gtk_window_present(GTK_WINDOW(core->window));

  std::weak_ptr<Core> weak = core;
  // A signal caught by the runtime closes the window through delete-event, so page close listeners
  // still decide. It holds the Core weakly and does nothing once the window is gone.
  core->runtime->set_close_request([weak] {
    if (auto c = weak.lock(); c && c->window) gtk_window_close(GTK_WINDOW(c->window));
  });
  return std::unique_ptr<Window>(new Window(std::move(core)));
}

Window::~Window() = default;

std::string Window::app_origin() const { return core_->app_origin; }
std::string Window::current_uri() const { return core_->current_uri(); }
GtkWidget* Window::widget() const { return core_->window; }
WebKitWebView* Window::web_view() const { return core_->view; }
BridgeCounters Window::counters() const { return core_->counters; }

void Window::request_close() {
  // The same path as a user's close: delete-event first, so a close listener can keep the window
  // open.
  if (core_->window) gtk_window_close(GTK_WINDOW(core_->window));
}

namespace {

struct ScriptCall {
  std::function<void(std::expected<std::string, std::string>)> done;
};

// Hands the result to done as JSON text; a result with no JSON form becomes "null", and a failure
// passes the error message or "script failed".
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string message = error ? error->message : "script failed";
    if (error) g_error_free(error);
    call->done(std::unexpected(message));
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  std::string out = text ? text : "null";
  g_free(text);
  g_object_unref(value);
  call->done(out);
}

struct SnapshotCall {
  std::filesystem::path file;
  std::function<void(bool)> done;
};

// Writes the visible region to a PNG; done(false) on any failure to capture or write.
void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) g_error_free(error);
  bool ok = surface && cairo_surface_write_to_png(surface, call->file.c_str()) == CAIRO_STATUS_SUCCESS;
  if (surface) cairo_surface_destroy(surface);
  call->done(ok);
}

}  // namespace

// body is run as an async function body with no arguments. done runs later from the loop, or at
// once when the window is closed.
void Window::run_script(const std::string& body, std::function<void(std::expected<std::string, std::string>)> done) {
  if (!core_->view) {
    done(std::unexpected("the window is closed"));
    return;
  }
  webkit_web_view_call_async_javascript_function(core_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_script_done,
                                                 new ScriptCall{std::move(done)});
}

void Window::snapshot_png(const std::filesystem::path& file, std::function<void(bool)> done) {
  if (!core_->view) {
    done(false);
    return;
  }
  webkit_web_view_get_snapshot(core_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot_done, new SnapshotCall{file, std::move(done)});
}

// Sets the flag before loading, so on_decide_policy lets this one foreign navigation through; the
// base URI sets the page's origin and thus whether the bridge treats it as the app page.
void Window::load_foreign_page_for_testing(const std::string& html, const std::string& base_uri) {
  core_->allow_foreign_once = true;
  webkit_web_view_load_html(core_->view, html.c_str(), base_uri.c_str());
}

}  // namespace norva::webview
