// The shell in a real window on a private Xvfb display: window geometry, serving, the policy, the
// page bridge and the grant check, driven through WebKit's own script evaluation.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Xlib's macros (None, Status) must come after GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "installer_config/app_config.hpp"
#include "runtime.hpp"
#include "xvfb.hpp"

namespace kobrethun::fixture {
extern const std::span<const shell::EmbeddedAsset> EMBEDDED_ASSETS;
extern const std::span<const std::string_view> SCRIPT_HASHES;
extern const std::span<const shell::DocumentHashes> DOCUMENT_HASHES;
}  // namespace kobrethun::fixture

namespace kobrethun::shell {
namespace {

// Answers from the page compare without regard to key order.
using Json = nlohmann::json;

const auto* const kXvfb = testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment);

// Runs one non-blocking iteration of the default main context at a time and sleeps 2 ms when
// nothing was ready. It returns false once the deadline has passed with done() still false.
bool pump_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(2000);
  }
  return true;
}

// Runs an async function body in the page's world and returns its JSON result.
nlohmann::json run_js(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    std::string json;
    std::string error;
  } result;
  // The callback writes into result through its data pointer and sets done last, which ends the
  // pump below.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), res, &error);
        if (!value) {
          r->error = error ? error->message : "script failed";
          g_clear_error(&error);
        } else {
          // An undefined result becomes the text "null", so a body without a return gives JSON
          // null.
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          r->json = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        }
        r->done = true;
      },
      &result);
  EXPECT_TRUE(pump_until([&] { return result.done; })) << "script did not finish: " << body;
  EXPECT_EQ(result.error, "") << body;
  // A failed or unfinished script yields a null json value after recording the failure.
  return result.error.empty() && result.done ? nlohmann::json::parse(result.json)
                                             : nlohmann::json();
}

// A stand-in for the program's command table.
bool test_dispatcher(AppHandle& app, gui::CommandCall call) {
  if (call.name == "echo") {
    // Resolves with the arguments unchanged.
    call.responder->resolve(call.args);
    return true;
  }
  if (call.name == "refuse") {
    call.responder->reject(gui::Json{{"class", "other"}, {"headline", "Refused"}});
    return true;
  }
  if (call.name == "later") {
    auto responder = call.responder;
    // The responder is copied into the pool task, which resolves from another thread after 20 ms.
    app.spawn_blocking([responder, args = call.args] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      responder->resolve(gui::Json{{"fromPool", true}, {"args", args}});
    });
    return true;
  }
  // For any other name the shell answers "Command <name> not found", as
  // ProgramCommandsGoToTheDispatcherWithoutAGrantCheck checks.
  return false;
}

class ShellWindow : public testing::Test {
 protected:
  void SetUp() override { open_window("main"); }

  void open_window(const std::string& label) {
    ASSERT_TRUE(gtk_init_check());
    auto context = config::build_app_context(
        {fixture::EMBEDDED_ASSETS, fixture::SCRIPT_HASHES, fixture::DOCUMENT_HASHES});
    ASSERT_TRUE(context) << context.error();
    // The label decides which capability applies, as
    // TheGrantFollowsTheWindowLabelAndThePageStaysOwnContent shows.
    context->window.label = label;
    // The runtime gets no shared state objects; every command the page sends to the program goes
    // to test_dispatcher.
    runtime_ = std::make_unique<Runtime>(
        std::move(*context), std::map<std::type_index, std::shared_ptr<void>>{}, test_dispatcher);
    auto opened = runtime_->open();
    ASSERT_TRUE(opened) << opened.error();
    view_ = runtime_->web_view();
    // Waits for loading to finish and the window to be mapped, then for the page's module script
    // to have run.
    ASSERT_TRUE(pump_until([&] {
      return !webkit_web_view_is_loading(view_) &&
             gtk_widget_get_mapped(GTK_WIDGET(runtime_->window()));
    }));
    ASSERT_TRUE(
        pump_until([&] { return run_js(view_, "return window.moduleRan === true;") == true; }));
  }
  // Destroying the runtime closes its window before the next test opens its own.
  void TearDown() override { runtime_.reset(); }

  Json js(const std::string& body) { return run_js(view_, body); }
  // Invokes a command from the page; the answer is {ok, value} or {ok: false, error}.
  Json invoke(const std::string& name, const Json& args = Json::object()) {
    // The name is dumped as JSON, which makes it a quoted script string; the arguments become an
    // object literal. A rejection is caught and returned as data.
    return js("try { return { ok: true, value: await window.appShell.invoke(" + Json(name).dump() +
              ", " + args.dump() + ") }; } catch (e) { return { ok: false, error: e }; }");
  }

  std::unique_ptr<Runtime> runtime_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(ShellWindow, OpensAtItsSizeWithTitleMinimumAndIcon) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(runtime_->window()));
  // The X window behind the GTK window, reached through GDK's X11 backend.
  Display* x = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  Window id = gdk_x11_surface_get_xid(surface);
  // The size is polled because it may settle only after the window is mapped.
  ASSERT_TRUE(pump_until([&] {
    XWindowAttributes a;
    XGetWindowAttributes(x, id, &a);
    return a.width == 720 && a.height == 560;
  })) << "window is not 720x560";

  Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(x, id, XInternAtom(x, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type,
                     &format, &count, &after, &data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), "KobreThun Setup (runtime)");
  XFree(data);

  XSizeHints hints;
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x, id, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 640);
  EXPECT_EQ(hints.min_height, 480);
  EXPECT_FALSE(hints.flags & PMaxSize) << "no maximum: it can grow to the screen and maximize";
  EXPECT_FALSE(hints.flags & (USPosition | PPosition)) << "the system places the window";

  // _NET_WM_ICON: width, height, pixels... for each embedded size.
  XGetWindowProperty(x, id, XInternAtom(x, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL,
                     &type, &format, &count, &after, &data);
  ASSERT_NE(data, nullptr);
  auto* cells = reinterpret_cast<unsigned long*>(data);
  std::vector<unsigned long> sizes;
  // Each icon takes a width cell, a height cell and then width times height pixel cells. A 16x16
  // icon, for example, spans 2 + 256 = 258 cells.
  for (unsigned long i = 0; i + 1 < count; i += 2 + cells[i] * cells[i + 1])
    sizes.push_back(cells[i]);
  XFree(data);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<unsigned long>{16, 24, 32, 48, 64, 256}));

  // The window's own measure refuses to go below the minimum whatever is asked.
  int min_w = 0, min_h = 0, nat = 0;
  gtk_widget_measure(GTK_WIDGET(runtime_->window()), GTK_ORIENTATION_HORIZONTAL, -1, &min_w, &nat,
                     nullptr, nullptr);
  gtk_widget_measure(GTK_WIDGET(runtime_->window()), GTK_ORIENTATION_VERTICAL, -1, &min_h, &nat,
                     nullptr, nullptr);
  EXPECT_EQ(std::pair(min_w, min_h), std::pair(640, 480));
}

TEST_F(ShellWindow, ServesTheDocumentWithThePolicyAndAssetsWithout) {
  const std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
      std::string(fixture::SCRIPT_HASHES[0]);
  // Fetches each path from inside the page and records its status, policy header, content type and
  // whether the body is the fixture document.
  Json answers = js(R"(
    const out = {};
    for (const path of ['/', '/index.html', '/assets/missing.js', '/nowhere', '/assets/app-test.js', '/assets/app-test.css']) {
      const r = await fetch(path);
      const text = await r.text();
      out[path] = { status: r.status, csp: r.headers.get('content-security-policy'),
                    document: text.includes('Shell fixture'), type: r.headers.get('content-type') };
    }
    return out;)");
  for (const char* path : {"/", "/index.html", "/assets/missing.js", "/nowhere"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(answers[path]["status"], 200);
    EXPECT_EQ(answers[path]["csp"], policy);
    EXPECT_EQ(answers[path]["document"], true);
  }
  for (const char* path : {"/assets/app-test.js", "/assets/app-test.css"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(answers[path]["status"], 200);
    EXPECT_TRUE(answers[path]["csp"].is_null());
    EXPECT_EQ(answers[path]["document"], false);
  }
  EXPECT_EQ(answers["/assets/app-test.css"]["type"], "text/css");
}

TEST_F(ShellWindow, InlineScriptIsBlockedWhileTheModuleAndInlineStyleApply) {
  // Collects which scripts ran, whether the bridge existed when the page script began, two
  // computed colours and the page's origin.
  Json state = js(R"(return {
      module: window.moduleRan === true,
      inline: window.inlineRan === true,
      bridgeAtStart: window.bridgeAtStart,
      styled: getComputedStyle(document.getElementById('styled')).color,
      sheet: getComputedStyle(document.body).backgroundColor,
      origin: location.origin };)");
  EXPECT_EQ(state["module"], true);
  EXPECT_EQ(state["inline"], false);
  EXPECT_EQ(state["bridgeAtStart"], true) << "the bridge is in place before the page's script";
  EXPECT_EQ(state["styled"], "rgb(1, 2, 3)");
  EXPECT_EQ(state["sheet"], "rgb(15, 17, 21)");
  EXPECT_EQ(state["origin"], kOrigin);
  // Script added later by the page itself is refused as well.
  EXPECT_EQ(js(R"(const s = document.createElement('script');
      s.textContent = 'window.lateInline = true;';
      document.body.appendChild(s);
      return window.lateInline === true;)"),
            false);
}

TEST_F(ShellWindow, ProgramCommandsGoToTheDispatcherWithoutAGrantCheck) {
  EXPECT_EQ(invoke("echo", {{"baseUrl", "https://x/"}}),
            (Json{{"ok", true}, {"value", {{"baseUrl", "https://x/"}}}}));
  EXPECT_EQ(invoke("refuse"),
            (Json{{"ok", false}, {"error", {{"class", "other"}, {"headline", "Refused"}}}}));
  EXPECT_EQ(invoke("later", {{"n", 1}}),
            (Json{{"ok", true}, {"value", {{"fromPool", true}, {"args", {{"n", 1}}}}}}));
  // Names are compared exactly: a different case, or an unknown built-in under a known prefix, is
  // reported as not found rather than refused.
  for (const char* name : {"nope", "Echo", "plugin:window|not_a_command"})
    EXPECT_EQ(invoke(name),
              (Json{{"ok", false}, {"error", std::string("Command ") + name + " not found"}}));
}

TEST_F(ShellWindow, BuiltInsFollowTheGrants) {
  EXPECT_EQ(invoke("plugin:window|title"),
            (Json{{"ok", true}, {"value", "KobreThun Setup (runtime)"}}));
  Json size = invoke("plugin:window|inner_size");
  EXPECT_EQ(size["value"], (Json{{"width", 720}, {"height", 560}}));
  EXPECT_EQ(invoke("plugin:app|version")["value"], "1.3.5");
  EXPECT_EQ(invoke("plugin:app|name")["value"], "KobreThun Setup (runtime)");
  EXPECT_EQ(invoke("plugin:app|identifier")["value"], "com.velmorix42.kobrethun.runtime-installer");
  EXPECT_EQ(invoke("plugin:window|get_all_windows")["value"], Json::array({"main"}));
  EXPECT_EQ(invoke("plugin:window|is_resizable")["value"], true);
  // Commands outside the default grants are refused before they run.
  for (const char* name :
       {"plugin:window|close", "plugin:window|set_title", "plugin:window|set_size",
        "plugin:webview|webview_close", "plugin:app|exit"})
    EXPECT_EQ(
        invoke(name),
        (Json{{"ok", false}, {"error", std::string("Command ") + name + " not allowed by ACL"}}));
  // The refused set_title must have left the title as it was.
  EXPECT_EQ(invoke("plugin:window|title")["value"], "KobreThun Setup (runtime)")
      << "nothing changed";

  // Granted, but not something this platform can do: a clear error, not a quiet success.
  Json cursor = invoke("plugin:window|cursor_position");
  EXPECT_EQ(cursor["ok"], false);
  EXPECT_EQ(cursor["error"],
            "plugin:window|cursor_position is not available in this shell on this platform");
  EXPECT_EQ(invoke("plugin:tray|new")["ok"], false);
}

TEST_F(ShellWindow, EventsReachListenersFromAnyThreadUntilTheyStop) {
  // listen resolves to a stop function, which is kept for later.
  js(R"(window.got = [];
      window.stop = await window.appShell.listen('install-progress', (e) => window.got.push(e));
      return null;)");
  // The emit comes from another thread; delivery to the page goes through the main loop pumped
  // below.
  std::thread worker([&] {
    runtime_->handle().emit("install-progress", gui::Json{{"step", "image"}});
  });
  worker.join();
  ASSERT_TRUE(pump_until([&] { return js("return window.got.length;") == 1; }));
  Json first = js("return window.got[0];");
  EXPECT_EQ(first["event"], "install-progress");
  EXPECT_EQ(first["payload"], (Json{{"step", "image"}}));

  // The page's own emits, to everyone and to window "main".
  EXPECT_EQ(invoke("plugin:event|emit", {{"event", "install-progress"}, {"payload", 2}})["ok"],
            true);
  EXPECT_EQ(invoke("plugin:event|emit_to",
                   {{"target", "main"}, {"event", "install-progress"}, {"payload", 3}})["ok"],
            true);
  // The emit targeted at "other" and the one with another event name succeed but reach no
  // listener, so three events arrive in all.
  EXPECT_EQ(invoke("plugin:event|emit_to",
                   {{"target", "other"}, {"event", "install-progress"}, {"payload", 4}})["ok"],
            true);
  EXPECT_EQ(invoke("plugin:event|emit", {{"event", "something-else"}, {"payload", 5}})["ok"], true);
  ASSERT_TRUE(pump_until([&] { return js("return window.got.length;") == 3; }));

  // Stopping removes the handler at once, before the shell has heard of it.
  Json after = js(R"(window.stop();
      window.__appShellInternal.dispatch('install-progress', 'late');
      return window.got.map((e) => e.payload);)");
  EXPECT_EQ(after, (Json::array({{{"step", "image"}}, 2, 3})));
  // Pumping twenty iterations after a native emit gives it a chance to arrive; the count must stay
  // at three.
  runtime_->handle().emit("install-progress", "after stop");
  for (int i = 0; i < 20; ++i)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(js("return window.got.length;"), 3);
}

TEST_F(ShellWindow, TheGrantFollowsTheWindowLabelAndThePageStaysOwnContent) {
  // The first runtime is destroyed before a second is opened, so only one exists at a time.
  runtime_.reset();
  open_window("other");
  // With the label "other" the main-window capability no longer matches, so even the default
  // built-ins are refused.
  EXPECT_EQ(invoke("plugin:event|listen", {{"event", "install-progress"}, {"handler", 1}}),
            (Json{{"ok", false}, {"error", "Command plugin:event|listen not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:window|title")["error"],
            "Command plugin:window|title not allowed by ACL");
  EXPECT_EQ(invoke("echo", {{"a", 1}})["value"], (Json{{"a", 1}}))
      << "the program's own need no grant";

  // Nothing replaces the program's own page: not the page's script, not a file dropped on the
  // window (which the web view would open as a load of its own).
  js("location.href = 'http://127.0.0.1:9/elsewhere'; return null;");
  webkit_web_view_load_uri(view_, "file:///etc/hostname");
  auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Used as a fixed wait of 1.5 seconds; its result is ignored.
  pump_until([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(js("return location.href;"), "kobrethun://localhost/index.html");
  EXPECT_STREQ(webkit_web_view_get_uri(view_), "kobrethun://localhost/index.html");
}

TEST_F(ShellWindow, ThePagesCloseRequestEndsTheLoop) {
  bool ended = false;
  // The unary plus turns the capture-free lambda into a plain function pointer for G_CALLBACK. The
  // destroy signal sets the flag.
  g_signal_connect_swapped(runtime_->window(), "destroy",
                           G_CALLBACK(+[](bool* flag) { *flag = true; }), &ended);
  js("window.close(); return null;");
  EXPECT_TRUE(pump_until([&] { return ended; }));
}

}  // namespace
}  // namespace kobrethun::shell

namespace kobrethun::shell {
namespace {

// The program's own page in the shell, with a command table that cannot probe the host.
TEST(ProgramPage, RunsUnderItsPolicyAndReachesTheCommandTable) {
  ASSERT_TRUE(gtk_init_check());
  // The product's own assets, not the fixture page.
  auto context = config::build_app_context(config::embedded_assets());
  ASSERT_TRUE(context) << context.error();
  std::vector<std::string> calls;
  // The command table records every call and answers only "status", with a rejection.
  Runtime runtime(std::move(*context), {}, [&](AppHandle&, gui::CommandCall call) {
    calls.push_back(call.name);
    if (call.name != "status")
      return false;
    call.responder->reject("wsl.exe is missing");
    return true;
  });
  ASSERT_TRUE(runtime.open());
  // Waits until the page shows the text it builds from the rejected status call.
  ASSERT_TRUE(pump_until([&] {
    return !webkit_web_view_is_loading(runtime.web_view()) &&
           run_js(runtime.web_view(),
                  "return document.querySelector('#content p')?.textContent ?? null;") ==
               "Could not probe the system: wsl.exe is missing";
  }));
  // The page made exactly one command call, "status".
  EXPECT_EQ(calls, std::vector<std::string>{"status"});
}

}  // namespace
}  // namespace kobrethun::shell
