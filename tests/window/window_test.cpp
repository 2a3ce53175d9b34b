// The real window under a display: the page from the app origin, the bridge, the
// command gate and the content security policy against a hostile page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <thread>

#include "shell/external_links.hpp"
#include "window_support.hpp"

// GTK and WebKit keep their process-wide objects until exit.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace norva::test {
namespace {

using json::Json;

// Drives the real window built by WindowFixture and checks what a page and its host can and cannot
// reach. Each test pushes scripts or raw bridge messages through eval and call, then pumps the
// main loop with wait_until until the page, the window's counters or the recorded exit codes show
// the outcome. The fixture's handle counts every call that reaches the program, and its
// test_progress, test_hold and test_echo commands let tests drive channels, late replies and
// payload round trips. Close and exit tests read exit_codes_, filled by the exit callback, which
// then runs on_exit_ if one is set. The context menu test needs no window and builds its menus by
// hand.
TEST_F(WindowFixture, PageLoadsFromTheAppOriginWithTitleAndSize) {
  // The window's own idea of where it is; the page's view of its origin is checked on the next
  // line, and both must name the app scheme.
  EXPECT_EQ(built_.window->current_uri(), "norva://app.localhost/index.html");
  EXPECT_EQ(eval_json("return location.origin"), Json("norva://app.localhost"));
  // Web APIs that demand a secure context are only present in the page if the custom scheme counts
  // as one.
  EXPECT_EQ(eval_json("return window.isSecureContext"), Json(true));
  EXPECT_EQ(eval_json("return document.title"), Json("NORVA — Maltese VAT research"));
  EXPECT_EQ(eval_json("return document.querySelector('.brand').textContent"), Json("NORVA"));
  // The page's script ran and filled its fixed texts.
  EXPECT_EQ(eval_json("return document.getElementById('positioning').textContent.startsWith('NORVA assists')"), Json(true));

  // The GTK window keeps its own short title rather than taking the document's longer one checked
  // above.
  GtkWindow* window = GTK_WINDOW(built_.window->widget());
  EXPECT_STREQ(gtk_window_get_title(window), "NORVA");
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  // 1100 by 760 outside; the page's inner size checked below is the same, so nothing inside the
  // window takes space from the view.
  EXPECT_EQ(width, 1100);
  EXPECT_EQ(height, 760);
  EXPECT_EQ(eval_json("return [window.innerWidth, window.innerHeight]"), Json::parse("[1100,760]"));

  // The screenshot is kept as an artifact of the test run.
  auto artifacts = build_dir() / "artifacts";
  std::filesystem::create_directories(artifacts);
  // Shared with the callback: it may come after a timed-out wait has left this frame.
  auto saved = std::make_shared<std::optional<bool>>();
  // The snapshot is written asynchronously; wait_until pumps the loop so the callback can run and
  // fill `saved`.
  built_.window->snapshot_png(artifacts / "window-main.png", [saved](bool ok) { *saved = ok; });
  ASSERT_TRUE(wait_until([&] { return saved->has_value(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(**saved);
  // More than 1000 bytes rules out a file that was created but holds no real image.
  EXPECT_GT(std::filesystem::file_size(artifacts / "window-main.png"), 1000u);
}

// Messages go in as raw JSON text through the window's message handler, exactly as the page's
// bridge would post them.
TEST_F(WindowFixture, OwnCommandsRoundTripThroughTheBridge) {
  struct Case {
    std::string message;
    std::string reply;
  };
  // A missing `args` is treated like an empty object; command names are matched case by case; a
  // message that repeats `cmd` is refused as a whole rather than taking either value.
  const std::vector<Case> cases = {
      {R"({"cmd":"journey_mode_requested","args":{}})", R"({"ok":true,"value":false})"},
      {R"({"cmd":"journey_mode_requested"})", R"({"ok":true,"value":false})"},
      {R"({"cmd":"credential_get","args":{}})",
       R"({"ok":false,"error":"invalid args `name` for command `credential_get`: command credential_get missing required key name"})"},
      {R"({"cmd":"no_such_command","args":{}})", R"({"ok":false,"error":"command no_such_command not found"})"},
      {R"({"cmd":"Journey_mode_requested","args":{}})",
       R"({"ok":false,"error":"command Journey_mode_requested not found"})"},
      {R"({"args":{}})", R"({"ok":false,"error":"invalid IPC message"})"},
      {R"({"cmd":"x","cmd":"y"})", R"({"ok":false,"error":"invalid IPC message"})"},
  };
  for (const auto& c : cases) {
    // Both sides go through nlohmann::json so the comparison is structural: key order and spacing
    // in the expected text do not matter.
    EXPECT_EQ(nlohmann::json::parse(call(c.message).dump()), nlohmann::json::parse(c.reply)) << c.message;
  }

  // A progress channel from a worker thread: messages in order, then the reply.
  auto progress = eval_json(R"(
      const id = 900001;
      const got = [];
      const raw = await window.webkit.messageHandlers.norva.postMessage(
          JSON.stringify({cmd: "test_progress", args: {onProgress: "__CHANNEL__:" + id}}));
      return JSON.parse(raw);)");
  // The handler parses the number after the colon (900001) as the channel id; the reply only comes
  // once the worker has sent both steps and resolved with "done".
  EXPECT_EQ(nlohmann::json::parse(progress.dump()), nlohmann::json::parse(R"({"ok":true,"value":"done"})"));
}

// Objects are posted as JS values, not JSON text, so the window has to turn WebKit's serialized
// value into JSON itself.
TEST_F(WindowFixture, PostedObjectsArriveAsTheirJson) {
  struct Case {
    std::string args_script;  // a JS expression
    std::string expected;     // the payload the command receives, as JSON
  };
  // 9007199254740993 is past 2^53, so the page already holds it as 9007199254740992; NaN and
  // -Infinity arrive as null, an undefined property is dropped and an undefined array slot becomes
  // null. An empty `expected` marks the 3 MiB case, checked by length alone.
  const std::vector<Case> cases = {
      {R"({a: 1, b: 1.5, c: -2, d: 0, e: 9007199254740993, f: 1e21})",
       R"({"a":1,"b":1.5,"c":-2,"d":0,"e":9007199254740992,"f":1e21})"},
      {R"({s: "é\u0000x", t: true, n: null, u: undefined, nan: NaN, inf: -Infinity})",
       R"({"s":"é\u0000x","t":true,"n":null,"nan":null,"inf":null})"},
      {R"({list: [1, undefined, "x", [2, {k: []}]], o: {z: 1, a: 2}})",
       R"({"list":[1,null,"x",[2,{"k":[]}]],"o":{"z":1,"a":2}})"},
      {R"({big: "A".repeat(3 * 1024 * 1024)})", ""},
  };
  for (const auto& c : cases) {
    // Tags every failure in this iteration with the JS expression that produced it.
    SCOPED_TRACE(c.args_script);
    Json reply = eval_json(
        "const raw = await window.webkit.messageHandlers.norva.postMessage({cmd: 'test_echo', args: " + c.args_script +
        "}); return JSON.parse(raw);");
    // ASSERT ends the test here, so the indexing below never runs on a reply that is not an
    // object.
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    ASSERT_EQ(reply["ok"], Json(true)) << reply.dump();
    if (c.expected.empty()) {
      // 3 * 1024 * 1024 characters must come back whole: the size bound of the bridge lies above 3
      // MiB.
      EXPECT_EQ(reply["value"]["big"].get<std::string>().size(), 3u * 1024 * 1024);
    } else {
      EXPECT_EQ(nlohmann::json::parse(reply["value"].dump()), nlohmann::json::parse(c.expected));
    }
  }
  // Nesting beyond the reader's bound, a message without a command and one whose
  // arguments are not an object are refused.
  for (const char* message :
       {"(() => { let v = {}; for (let i = 0; i < 200; i++) v = {v}; return {cmd: 'test_echo', args: v}; })()",
        "({args: {}})", "({cmd: 'test_echo', args: 'x'})", "[1, 2]", "42"}) {
    // Each message is an expression posted directly; top-level arrays and numbers are refused just
    // as a missing command or non-object args are.
    Json reply = eval_json(std::string("const raw = await window.webkit.messageHandlers.norva.postMessage(") + message +
                           "); return JSON.parse(raw);");
    EXPECT_EQ(nlohmann::json::parse(reply.dump()),
              nlohmann::json::parse(R"({"ok":false,"error":"invalid IPC message"})"))
        << message;
  }
}

TEST_F(WindowFixture, OnlyTheSixGrantedFrameworkCommandsPass) {
  // None of these messages may reach the fixture's own handler; checked against this count at the
  // end.
  const int own_before = handler_calls_;
  struct Case {
    std::string message;
    bool ok;
    std::string error_prefix;
  };
  // Six framework commands pass the gate: event listen and unlisten and the four updater commands.
  // The eight others are stopped by name; the granted ones may still fail on their own, as the bad
  // event name and the updater calls do.
  const std::vector<Case> cases = {
      {R"({"cmd":"plugin:resources|close","args":{"rid":1}})", false, "plugin:resources|close not allowed"},
      {R"({"cmd":"plugin:window|close","args":{}})", false, "plugin:window|close not allowed"},
      {R"({"cmd":"plugin:window|destroy","args":{}})", false, "plugin:window|destroy not allowed"},
      {R"({"cmd":"plugin:webview|create_webview","args":{}})", false, "plugin:webview|create_webview not allowed"},
      {R"({"cmd":"plugin:menu|new","args":{}})", false, "plugin:menu|new not allowed"},
      {R"({"cmd":"plugin:path|resolve_directory","args":{}})", false, "plugin:path|resolve_directory not allowed"},
      {R"({"cmd":"plugin:event|emit","args":{"event":"x"}})", false, "plugin:event|emit not allowed"},
      {R"({"cmd":"plugin:shell|open","args":{}})", false, "plugin:shell|open not allowed"},
      {R"({"cmd":"plugin:event|listen","args":{"event":"norva://close-requested","handler":5}})", true, ""},
      {R"({"cmd":"plugin:event|unlisten","args":{"event":"norva://close-requested","eventId":1}})", true, ""},
      {R"({"cmd":"plugin:event|listen","args":{"event":"bad name!","handler":5}})", false, "invalid args `event`"},
      {R"({"cmd":"plugin:updater|check","args":{"timeout":30000}})", false, "the updater has no endpoints set"},
      {R"({"cmd":"plugin:updater|download","args":{"rid":3}})", false, "no pending update"},
      {R"({"cmd":"plugin:updater|install","args":{"rid":3}})", false, "no pending update"},
      {R"({"cmd":"plugin:updater|download_and_install","args":{"rid":3,"onEvent":"__CHANNEL__:4"}})", false,
       "no pending update"},
  };
  for (const auto& c : cases) {
    // Each case is timed so that an updater call that tried to reach a server would show as a slow
    // reply.
    auto start = std::chrono::steady_clock::now();
    Json reply = call(c.message);
    SCOPED_TRACE(c.message + " -> " + reply.dump());
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["ok"], Json(c.ok));
    if (!c.ok) {
      // Only the prefix is fixed, so the wording after it can change without breaking the test.
      EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error_prefix));
    }
    // The update check fails at once: there is no endpoint to ask.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  EXPECT_EQ(handler_calls_, own_before);
  // Exactly the eight commands outside the six granted ones are counted as not granted.
  EXPECT_EQ(built_.window->counters().not_granted, 8u);
}

// A close request with a listening page is delivered to it and the window stays; once every
// listener is gone, a close ends the program with code 0.
TEST_F(WindowFixture, CloseRequestGoesToTheListeningPageThenExitsWithoutCode) {
  // The hook only applies from the next load, hence the reload right after it.
  hook_deliveries();
  webkit_web_view_reload(built_.window->web_view());
  // The page's start-up has ended and, when it got through, listens for the close too.
  ASSERT_TRUE(wait_until(
      [&] {
        return eval_json("return window.__hooked === true && document.documentElement.dataset.startup !== undefined") ==
               Json(true);
      },
      std::chrono::seconds(30)));

  // Handler 77 marks deliveries meant for this test's listener in `__delivered`.
  Json listened = call(R"({"cmd":"plugin:event|listen","args":{"event":"norva://close-requested","handler":77}})");
  ASSERT_EQ(listened["ok"], Json(true));
  // Channel messages reach the page's hook in order.
  EXPECT_EQ(call(R"({"cmd":"test_progress","args":{"onProgress":"__CHANNEL__:55"}})")["ok"], Json(true));

  // With a listener in place, the close request goes to the page instead of closing the window.
  built_.window->request_close();
  const char* ours = "return (window.__delivered || []).filter((d) => d[0] === 77).length";
  // Waits for exactly one delivery to handler 77; the page's own listener, if its start-up
  // registered one, may get another.
  ASSERT_TRUE(wait_until([&] { return eval_json(ours) == Json(1); }, std::chrono::seconds(10)));
  Json delivered = eval_json("return window.__delivered");
  // At least the two progress steps on channel 55 and the one close to handler 77.
  ASSERT_GE(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], Json::parse(R"([55,{"step":1}])"));
  EXPECT_EQ(delivered[1], Json::parse(R"([55,{"step":2}])"));
  // Every later delivery is the close request, to the test's listener or the page's.
  for (size_t i = 2; i < delivered.size(); ++i) EXPECT_EQ(delivered[i][1]["event"], Json("norva://close-requested"));
  // The window is still there and no exit code was recorded: the page now decides about the close.
  EXPECT_NE(built_.window->widget(), nullptr);
  EXPECT_TRUE(exit_codes_.empty());

  // With no listener left, a close request is the window's ordinary one.
  for (size_t i = 2; i < delivered.size(); ++i) {
    // Each delivered close names the listener's id, which is what unlisten takes as `eventId`, so
    // this removes the test's listener and the page's alike.
    call(R"({"cmd":"plugin:event|unlisten","args":{"event":"norva://close-requested","eventId":)" +
         delivered[i][1]["id"].dump() + "}}");
  }
  // No listener is left, so this close is the window's ordinary one and records code 0.
  built_.window->request_close();
  ASSERT_TRUE(wait_until([&] { return !exit_codes_.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  // The window releases its widget once it has closed.
  EXPECT_EQ(built_.window->widget(), nullptr);
}

// The listener registered first belongs to a page whose web process then dies; the close must
// still end the program rather than wait for a page that can no longer answer.
TEST_F(WindowFixture, CloseRightAfterThePagesWebProcessEndsEndsTheProgram) {
  // The page listens for the close, as the app's own start-up makes it do.
  ASSERT_EQ(call(R"({"cmd":"plugin:event|listen","args":{"event":"norva://close-requested","handler":77}})")["ok"],
            Json(true));
  // The close comes the moment the web process has ended (after the window has seen
  // it), before any page could listen again.
  g_signal_connect(built_.window->web_view(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     // Runs inside the window's own handling of the same signal, connected after
                     // it, so the window has already seen the end of the web process.
                     static_cast<webview::Window*>(data)->request_close();
                   }),
                   built_.window.get());
  // Forces the web process to end; the handler above then asks for the close.
  webkit_web_view_terminate_web_process(built_.window->web_view());
  ASSERT_TRUE(wait_until([&] { return !exit_codes_.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_EQ(built_.window->widget(), nullptr);
}

// A call held open across a web process end must not reach the reloaded page, and a second end
// soon after must not cause another reload.
TEST_F(WindowFixture, PageWhoseWebProcessEndedIsLoadedAgainOnceAndItsLateRepliesGoNowhere) {
  hook_deliveries();
  // Counts load starts from here on; the first page's load has already happened.
  auto started = count_loads(WEBKIT_LOAD_STARTED);

  // A call of the page that is still under way when the page's web process ends.
  ASSERT_EQ(eval_json("window.webkit.messageHandlers.norva.postMessage({cmd: 'test_hold',"
                      " args: {onProgress: '__CHANNEL__:55'}}); return true"),
            Json(true));
  // test_hold has stored the responder and channel; only then is the call under way inside the
  // program.
  ASSERT_TRUE(wait_until([&] { return held_responder_.has_value(); }, std::chrono::seconds(10)));
  webkit_web_view_terminate_web_process(built_.window->web_view());
  // The window counts the end and reloads the page once.
  ASSERT_TRUE(wait_until([&] { return built_.window->counters().web_process_ends == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(built_.window->counters().page_reloads, 1u);
  // The reloaded page carries the hook, which tells that the fresh document is the one being
  // checked.
  ASSERT_TRUE(wait_until(
      [&] {
        return eval_json("return window.__hooked === true && document.documentElement.dataset.startup !== undefined") ==
               Json(true);
      },
      std::chrono::seconds(30)));
  // Exactly one load started: the single reload.
  EXPECT_EQ(*started, 1);
  EXPECT_EQ(built_.window->current_uri(), "norva://app.localhost/index.html");

  // The dead page's call answers now: its progress and its reply reach nothing, and the
  // new page's own calls go on. The script runs after anything sent to the page before it.
  held_channel_->send(Json{{"step", 1}});
  // Both the progress step sent above and this reply belong to the dead page; the window must drop
  // them.
  held_responder_->resolve(Json("late"));
  // Nothing for channel 55 reached the new page, neither the step nor the late reply.
  EXPECT_EQ(eval_json("return (window.__delivered || []).filter((d) => d[0] === 55)"), Json::array());
  // The new page's own calls still go through after the dropped reply.
  EXPECT_EQ(nlohmann::json::parse(call(R"({"cmd":"journey_mode_requested","args":{}})").dump()),
            nlohmann::json::parse(R"({"ok":true,"value":false})"));

  // Ends again within the minute: the page is not loaded a third time, and the close
  // ends the program whatever the last page listened for.
  call(R"({"cmd":"plugin:event|listen","args":{"event":"norva://close-requested","handler":78}})");
  // A second end soon after the first: the window does not reload again.
  webkit_web_view_terminate_web_process(built_.window->web_view());
  ASSERT_TRUE(wait_until([&] { return built_.window->counters().web_process_ends == 2; }, std::chrono::seconds(10)));
  // Still one reload, while the end counter reached two.
  EXPECT_EQ(built_.window->counters().page_reloads, 1u);
  built_.window->request_close();
  ASSERT_TRUE(wait_until([&] { return !exit_codes_.empty(); }, std::chrono::seconds(10)));
  // The close ends the program with 0 even though handler 78 was listening before the process
  // ended.
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_EQ(*started, 1);
}

// close_recorded_journey ends the program with code 1 here; the page must already hold its reply
// at the moment the exit happens.
TEST_F(WindowFixture, ExitOfACommandWaitsUntilThePageHasItsReply) {
  shell::reset_journey_argument_for_testing();
  // A journey path that does not exist; with `successful: false` the command ends with exit code
  // 1.
  shell::set_journey_argument({shell::JourneyArgument::Kind::path, "/nowhere/journey.json"});
  // Where the process would end, ask the page what it has seen so far. The question
  // goes to the page after everything the window sent it before the exit.
  auto seen_at_exit = std::make_shared<std::optional<std::string>>();
  // Called from the fixture's exit callback after the code is pushed; the script it sends is
  // queued behind everything the window sent the page before the exit, so its answer shows whether
  // the reply got there first.
  on_exit_ = [this, seen_at_exit](int) {
    built_.window->run_script("return window.__closeReply ?? 'no reply yet'",
                              [seen_at_exit](std::expected<std::string, std::string> r) {
                                *seen_at_exit = r ? *r : "script failed: " + r.error();
                              });
  };
  ASSERT_EQ(eval_json("window.__closeReply = undefined;"
                      "window.webkit.messageHandlers.norva.postMessage({cmd: 'close_recorded_journey',"
                      " args: {successful: false}}).then((raw) => { window.__closeReply = JSON.parse(raw); });"
                      "return true"),
            Json(true));
  // Waits for the page's answer to that question, not just for the exit.
  ASSERT_TRUE(wait_until([&] { return seen_at_exit->has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(exit_codes_, std::vector<int>{1});
  // The page's reply, as the page itself recorded it before the exit question ran.
  const Json seen = Json::parse(**seen_at_exit);
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  EXPECT_EQ(seen.value("ok", false), true) << seen.dump();
  // A successful reply with a null value, as opposed to 'no reply yet' or a script failure.
  EXPECT_TRUE(seen.contains("value") && seen["value"].is_null()) << seen.dump();
  // Clears the hook so any later exit only records its code.
  on_exit_ = nullptr;
}

TEST_F(WindowFixture, ExitThroughTheApplicationHandleCarriesItsCode) {
  // Exit is asked from another thread through the application handle; join returns before the loop
  // has acted, so the wait below pumps it.
  std::thread([app = built_.runtime->handle()] { app->exit(1); }).join();
  ASSERT_TRUE(wait_until([&] { return !exit_codes_.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(exit_codes_, std::vector<int>{1});
  // A handler that prevents the exit keeps the application running.
  built_.runtime->set_run_event_handler([](framework::AppHandle&, framework::RunEvent& e) { e.prevent_exit(); });
  // Without a code; the prevented request records nothing.
  built_.runtime->request_exit(std::nullopt);
  // Still only the code from the handle's exit above.
  EXPECT_EQ(exit_codes_.size(), 1u);
}

// One script tries inline script, inline style, fetches to a loopback port and a remote host, and
// a data: image, then reports what happened.
TEST_F(WindowFixture, PolicyBlocksInlineScriptInlineStyleAndForeignFetch) {
  Json result = eval_json(R"(
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      window.__inline = false;
      const s = document.createElement("script");
      s.textContent = "window.__inline = true";
      document.head.appendChild(s);
      const styled = document.createElement("p");
      styled.textContent = "x";
      document.body.appendChild(styled);
      const style = document.createElement("style");
      style.textContent = "p { color: rgb(255, 0, 0) !important; }";
      document.head.appendChild(style);
      let fetchBlocked = false;
      try { await fetch("http://127.0.0.1:9/steal"); } catch (e) { fetchBlocked = true; }
      let serviceBlocked = false;
      try { await fetch("https://attacker.example/x"); } catch (e) { serviceBlocked = true; }
      const img = new Image();
      const imgLoaded = await new Promise((resolve) => {
        img.onload = () => resolve(true);
        img.onerror = () => resolve(false);
        img.src = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
      });
      await new Promise((r) => setTimeout(r, 200));
      return {inline: window.__inline, color: getComputedStyle(styled).color, fetchBlocked, serviceBlocked,
              imgLoaded, violations};)");
  // Prints the whole result with any failure below.
  SCOPED_TRACE(result.dump());
  EXPECT_EQ(result["inline"], Json(false));
  // Only what must not happen is checked: the injected style did not turn the text red.
  EXPECT_NE(result["color"], Json("rgb(255, 0, 0)"));
  EXPECT_EQ(result["fetchBlocked"], Json(true));
  EXPECT_EQ(result["serviceBlocked"], Json(true));
  // data: images stay allowed; the policy blocks the rest without blocking these.
  EXPECT_EQ(result["imgLoaded"], Json(true));
  std::string violations = result["violations"].dump();
  // The 200 ms wait in the script gives the violation events time to arrive before these names are
  // searched for.
  EXPECT_NE(violations.find("script-src"), std::string::npos);
  EXPECT_NE(violations.find("style-src"), std::string::npos);
  EXPECT_NE(violations.find("connect-src"), std::string::npos);
}

// window.open, a cross-origin frame and a top-level navigation are all tried from one script.
TEST_F(WindowFixture, NavigationNewWindowsAndFramesElsewhereAreRefused) {
  Json opened = eval_json(R"(
      const w = window.open("https://example.invalid/", "_blank");
      const frame = document.createElement("iframe");
      frame.src = "https://example.invalid/frame";
      document.body.appendChild(frame);
      await new Promise((r) => setTimeout(r, 300));
      location.href = "https://example.invalid/elsewhere";
      return w === null;)");
  // window.open returned null: no new window was made for the page.
  EXPECT_EQ(opened, Json(true));
  // Lets the frame and the navigation reach the window's policy before the page is checked.
  pump(std::chrono::milliseconds(500));
  EXPECT_EQ(built_.window->current_uri(), "norva://app.localhost/index.html");
  // A lower bound, so the test does not depend on how many of the three attempts the window
  // counts.
  EXPECT_GE(built_.window->counters().refused_navigations, 2u);
  EXPECT_EQ(eval_json("return location.origin"), Json("norva://app.localhost"));
}

// A link the user opens in a new window reaches the system opener through the URL
// rule; nothing opens in the web view, and a script's own window.open reaches nothing.
TEST_F(WindowFixture, NewWindowLinksGoToTheSystemOpenerUnderTheUrlRule) {
  std::vector<std::string> opened;
  // Replaces the system opener; the lambda refers to the local `opened`, so it is reset at the end
  // before `opened` goes away.
  shell::set_url_opener_for_testing([&](std::string_view url) -> Status {
    opened.emplace_back(url);
    return {};
  });
  struct Row {
    const char* href;
    std::vector<std::string> opened;
  };
  // The host is lowercased before opening; plain http, a non-default port, user info and a
  // fragment-only link open nothing.
  const Row rows[] = {
      {"https://Norva.TEST/terms?v=1#top", {"https://norva.test/terms?v=1#top"}},
      {"http://norva.test/plain", {}},
      {"https://norva.test:8443/port", {}},
      {"https://user@norva.test/credentials", {}},
      {"#agentic-source-1", {}},
  };
  for (const Row& row : rows) {
    opened.clear();
    // Counters before the click, so the wait below sees any change caused by this row.
    const auto before = built_.window->counters();
    // A click the page did not make itself: the script runs as the user's action.
    Json clicked = eval_json(std::string(R"(
        const a = document.createElement("a");
        a.href = )") + Json(row.href).dump() + R"(;
        a.target = "_blank";
        a.rel = "noreferrer";
        a.textContent = "link";
        document.body.appendChild(a);
        a.click();
        a.remove();
        return true;)");
    EXPECT_EQ(clicked, Json(true));
    // Its result is not asserted: a row that moves neither counter simply waits out the five
    // seconds.
    wait_until([&] { return built_.window->counters().external_opens + built_.window->counters().refused_navigations >
                            before.external_opens + before.refused_navigations; },
               std::chrono::seconds(5));
    // Gives the opener call time to land after the counter has moved.
    pump(std::chrono::milliseconds(100));
    EXPECT_EQ(opened, row.opened) << row.href;
    EXPECT_EQ(built_.window->current_uri(), "norva://app.localhost/index.html") << row.href;
  }
  // A script's own window.open gets null and never reaches the opener.
  EXPECT_EQ(eval_json("return window.open('https://norva.test/scripted', '_blank') === null"), Json(true));
  pump(std::chrono::milliseconds(300));
  EXPECT_TRUE(opened.empty());
  shell::set_url_opener_for_testing({});
}

// Uses no fixture: the filter works on menus built here, so only GTK needs to start.
TEST(ContextMenu, KeepsOnlyCutCopyPasteAndSelectAll) {
  if (!have_display() || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  // Stock actions by number; a separator has none.
  constexpr int kSeparator = -1;
  struct Row {
    const char* name;
    std::vector<int> offered;
    std::vector<int> kept;
  };
  const Row rows[] = {
      {"page",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {"link",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
        kSeparator, WEBKIT_CONTEXT_MENU_ACTION_COPY},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"editable field",
       {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
  };
  for (const Row& row : rows) {
    // A fresh menu per row, filled with the offered items in order.
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (int action : row.offered) {
      webkit_context_menu_append(menu, action == kSeparator ? webkit_context_menu_item_new_separator()
                                                            : webkit_context_menu_item_new_from_stock_action(
                                                                  static_cast<WebKitContextMenuAction>(action)));
    }
    // The filter works on the menu in place; the loop below reads back what is left.
    webview::keep_editing_actions(menu);
    std::vector<int> kept;
    for (guint i = 0; i < webkit_context_menu_get_n_items(menu); ++i) {
      WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
      kept.push_back(webkit_context_menu_item_is_separator(item)
                         ? kSeparator
                         : static_cast<int>(webkit_context_menu_item_get_stock_action(item)));
    }
    // The row name tells which menu failed.
    EXPECT_EQ(kept, row.kept) << row.name;
    // The menu was created here and is released here.
    g_object_unref(menu);
  }
}

// A page loaded from another origin must reach neither the program's commands nor the fixture's
// handler.
TEST_F(WindowFixture, PageFromAnotherOriginReachesNothing) {
  const int calls_before = handler_calls_;
  // Counted before the foreign page loads, compared at the end.
  const auto own_before = built_.window->counters().own_commands;
  // Scripts wait until the foreign page has finished loading: one sent while the
  // navigation to the other origin is under way can go to the web process that is being
  // swapped out and never be answered.
  auto finished = count_finished_loads();
  // Puts the given HTML in the view as if it came from the foreign URL.
  built_.window->load_foreign_page_for_testing("<html><body>elsewhere</body></html>", "https://evil.example/");
  // Both the finished load and the new URI are needed before any script is sent.
  ASSERT_TRUE(wait_until(
      [&] { return *finished > 0 && built_.window->current_uri().starts_with("https://evil.example/"); },
      std::chrono::seconds(30)));
  // The body's text confirms that scripts now run in the foreign document.
  ASSERT_TRUE(wait_until(
      [&] { return eval_json("return document.body ? document.body.textContent : ''") == Json("elsewhere"); },
      std::chrono::seconds(10)));
  // Each call races a 500 ms timer so one unanswered message cannot hang the script.
  Json outcome = eval_json(R"(
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norva;
      if (!handler) return "no handler";
      const results = [];
      for (const cmd of ["journey_mode_requested", "credential_get", "plugin:event|listen", "plugin:updater|check"]) {
        const reply = handler.postMessage(JSON.stringify({cmd, args: {name: "openai-api-key", event: "x", handler: 1}}))
            .then((v) => "reply:" + v, (e) => "rejected");
        results.push(await Promise.race([reply, new Promise((r) => setTimeout(() => r("no reply"), 500))]));
      }
      return results;)");
  SCOPED_TRACE(outcome.dump());
  // The handler may not be present on that origin at all, which is also a pass.
  ASSERT_TRUE(outcome.is_array() || outcome == Json("no handler"));
  if (outcome.is_array()) {
    // WebKit settles a message that got no reply with undefined: no value reaches the page.
    for (const auto& r : outcome)
      EXPECT_TRUE(r == Json("reply:undefined") || r == Json("no reply") || r == Json("rejected"));
  }
  // Nothing reached the fixture's handler or the program's own commands.
  EXPECT_EQ(handler_calls_, calls_before);
  EXPECT_EQ(built_.window->counters().own_commands, own_before);
  // Each of the four posts is counted as from a foreign origin when the handler was there to post
  // to.
  EXPECT_GE(built_.window->counters().foreign_origin, outcome.is_array() ? 4u : 0u);
}

}  // namespace
}  // namespace norva::test
