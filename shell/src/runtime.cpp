/*
 * Runs the shell's one window. open() initialises GTK, resolves grants, publishes the asset server
 * behind the custom scheme, injects the bridge script and places a WebKit view in a GTK window;
 * run() then spins a main loop until the window's destroy signal quits it. Page messages arrive in
 * on_message, become a CommandCall and are routed by dispatch_call. Shell builtins go to
 * run_builtin after a grant check; other commands go to the program's handler. A PageResponder
 * answers each call by posting an envelope back on the main thread. Events flow the other way
 * through deliver, which AppHandle::emit reaches from any thread via post_to_main, guarded by the
 * alive pointer.
 */
#include "runtime.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "bridge_script.hpp"

namespace kobrethun::shell {
namespace {

std::string dump(const gui::Json& value) {
  // Keeps output compact and replaces invalid UTF-8 rather than throwing, so a bad string cannot
  // abort a reply or an event.
  return value.dump(-1, ' ', false, gui::Json::error_handler_t::replace);
}

// The answer to one page call. Replies must be made on the main thread; any thread may answer.
// It holds nothing of the page's JavaScript engine: WebKit lends each message a context that it
// lets go after ten idle seconds, and a reply value made in that context once WebKit has let it go
// (an answer that waited longer, as behind an engine check that hangs) crashed the engine when a
// context ended later. The envelope therefore travels as the reply's text, which needs none.
class PageResponder : public gui::Responder {
 public:
  explicit PageResponder(WebKitScriptMessageReply* reply)
      : reply_(webkit_script_message_reply_ref(reply)) {}
  ~PageResponder() override {
    // A call dropped without an answer still settles its promise, with an error.
    if (!answered_.load())
      answer(false, "the command ended without an answer");
  }
  void resolve(gui::Json value) override { answer(true, std::move(value)); }
  void reject(gui::Json value) override { answer(false, std::move(value)); }

 private:
  void answer(bool ok, gui::Json value) {
    // The exchange lets the first answer win. A resolve after a reject, or the destructor's
    // fallback after either, does nothing.
    if (answered_.exchange(true))
      return;
    gui::Json envelope = gui::Json::object();
    envelope["ok"] = ok;
    envelope[ok ? "value" : "error"] = std::move(value);
    // The toolkit's reference is let go on the main thread only.
    post_to_main([reply = std::move(reply_), text = dump(envelope)] {
      // Success and failure both travel through the error-message channel as the envelope's text.
      // The envelope's `ok`, not the channel, tells them apart.
      webkit_script_message_reply_return_error_message(reply.get(), text.c_str());
    });
  }

  std::atomic<bool> answered_{false};
  // Holds the reference taken in the constructor. It is moved into the posted job and released
  // there.
  MessageReplyHandle reply_;
};

// One server for the process: WebKit allows a scheme to be registered once per web context.
std::shared_ptr<AssetServer>& current_assets() {
  // serve_request copies this pointer for each request, so a server cleared by an ending runtime
  // stays alive until that request finishes.
  static std::shared_ptr<AssetServer> server;
  return server;
}

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  auto server = current_assets();
  const char* raw = webkit_uri_scheme_request_get_path(request);
  // A missing path is served as the empty path. With no current server, every request fails as not
  // found.
  auto response = server ? server->serve(raw ? raw : "")
                         : std::unexpected(std::string("no page is being served"));
  if (!response) {
    const ErrorHandle error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The body moves to the heap and is not copied. GBytes deletes it through the callback when its
  // last reference, held by the stream, goes away.
  auto* body = new std::string(std::move(response->body));
  const BytesHandle bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  const GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectHandle<WebKitURISchemeResponse> out(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(out.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(out.get(), response->content_type.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  // The policy header is sent only when the server supplies one.
  if (response->csp)
    soup_message_headers_append(headers, "Content-Security-Policy", response->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(out.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, out.get());
}

// The static flag makes later runtimes in this process reuse the first registration, which always
// serves through current_assets.
void register_scheme_once() {
  static bool done = false;
  if (done)
    return;
  done = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);
}

bool is_own_uri(const char* uri) {
  std::string_view u = uri ? uri : "";
  std::string_view origin = kOrigin;
  return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // New-window requests are always refused, since the shell keeps a single window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decision types, such as responses, are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The page is the program's own; a dropped file or a stray link must not replace it.
  if (!is_own_uri(uri) && std::string_view(uri ? uri : "") != "about:blank") {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

std::string join_url(std::string_view path) {
  std::string url = kOrigin;
  if (!path.starts_with('/'))
    url += '/';
  return url + std::string(path);
}

}  // namespace

void post_to_main(std::move_only_function<void()> fn) {
  using Job = std::move_only_function<void()>;
  // A null context targets the default main context. The destroy notifier deletes the job whether
  // or not it ran.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Job*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Job(std::move(fn)), [](gpointer p) { delete static_cast<Job*>(p); });
}

Runtime::Runtime(Context context, std::map<std::type_index, std::shared_ptr<void>> states,
                 InvokeHandler handler)
    : context_(std::move(context)),
      handler_(std::move(handler)),
      alive_(std::make_shared<Runtime*>(this)) {
  // The handle given to the program's command handler carries the registered states and a pointer
  // back to this runtime.
  handle_.states_ = std::move(states);
  handle_.runtime_ = this;
}

Runtime::~Runtime() {
  // Reset first, so posted work finds the runtime gone before any member is torn down.
  alive_.reset();
  // Clears the process-wide server only if it is still this runtime's.
  if (current_assets() == assets_)
    current_assets().reset();
  // Destroying the window runs the destroy handler, which nulls window_ and view_.
  if (window_)
    gtk_window_destroy(window_);
}

std::expected<void, std::string> Runtime::open() {
  // This must come before any GTK or WebKit object is made; without a display, open fails here.
  if (!gtk_init_check())
    return std::unexpected("cannot open the display");
  auto grants = resolve_grants(context_.capabilities);
  if (!grants)
    return std::unexpected(grants.error());
  grants_ = std::move(*grants);
  assets_ = std::make_shared<AssetServer>(context_.assets, context_.csp);
  // Published before the scheme is registered and the page loads, so the first request finds it.
  current_assets() = assets_;
  register_scheme_once();

  content_.reset(webkit_user_content_manager_new());
  // The bridge is injected only into top frames under the app origin, at document start, ahead of
  // the page's own scripts.
  const char* allow[] = {"kobrethun://localhost/*", nullptr};
  const UserScriptHandle script(
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content_.get(), script.get());
  // The ::appShell detail ties this signal to the handler name registered just below.
  g_signal_connect(content_.get(), "script-message-with-reply-received::appShell",
                   G_CALLBACK(&Runtime::on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                              "appShell", nullptr))
    return std::unexpected("cannot register the page bridge");

  // Uses the default web context, where the scheme was registered.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_.get(),
                                       "web-context", webkit_web_context_get_default(), nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // A page's request to close becomes a GTK close, which leads to destroy if the window accepts
  // it.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* rt = static_cast<Runtime*>(self);
                     if (rt->window_)
                       gtk_window_close(rt->window_);
                   }),
                   this);

  const WindowConfig& w = context_.window;
  // GTK owns its toplevels; ours ends with the "destroy" signal.
  window_ = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_default_size(window_, w.width, w.height);
  gtk_window_set_resizable(window_, w.resizable);
  // GTK has no window minimum of its own: the content's minimum becomes the window's.
  gtk_widget_set_size_request(GTK_WIDGET(view_), w.min_width.value_or(-1),
                              w.min_height.value_or(-1));
  gtk_window_set_child(window_, GTK_WIDGET(view_));
  // Nulling the pointers lets deliver, on_window and on_webview see the window as gone. Quitting
  // the loop makes run() return.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* rt = static_cast<Runtime*>(self);
                     rt->window_ = nullptr;
                     rt->view_ = nullptr;
                     if (rt->loop_)
                       g_main_loop_quit(rt->loop_.get());
                   }),
                   this);
  // Connected after realize, so a surface exists when the icon is set.
  g_signal_connect_after(window_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                           static_cast<Runtime*>(self)->set_icon();
                         }),
                         this);

  webkit_web_view_load_uri(view_, join_url(w.url).c_str());
  gtk_window_present(window_);
  return {};
}

void Runtime::set_icon() {
  // With no icons configured, the toolkit's default icon stays.
  if (context_.window_icon.empty())
    return;
  std::vector<GObjectHandle<GdkTexture>> textures;
  for (const auto& image : context_.window_icon) {
    // The bytes borrow the context's PNG data without copying it.
    const BytesHandle bytes(g_bytes_new_static(image.png.data(), image.png.size()));
    GError* raw_error = nullptr;
    GObjectHandle<GdkTexture> texture(gdk_texture_new_from_bytes(bytes.get(), &raw_error));
    const ErrorHandle error(raw_error);
    // An image that fails to decode is reported and skipped, and the rest are still used.
    if (!texture) {
      std::cerr << "[shell] warning: window icon of " << image.size
                << " px cannot be loaded: " << (error ? error->message : "unknown error") << "\n";
      continue;
    }
    textures.push_back(std::move(texture));
  }
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  if (textures.empty() || !surface || !GDK_IS_TOPLEVEL(surface))
    return;
  // The list borrows the textures; the surface takes its own references.
  Owned<GList, g_list_free> list;
  // Prepending from the last texture keeps the list in configuration order: A, B, C stays A, B, C.
  for (auto it = textures.rbegin(); it != textures.rend(); ++it)
    list.reset(g_list_prepend(list.release(), it->get()));
  gdk_toplevel_set_icon_list(GDK_TOPLEVEL(surface), list.get());
}

void Runtime::run() {
  // If open failed or the window is already destroyed, no loop is started.
  if (!window_)
    return;
  // Stored so the destroy handler can quit the loop.
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(loop_.get());
}

gboolean Runtime::on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) {
  auto* rt = static_cast<Runtime*>(self);
  // Made first so every exit, including a malformed message, settles the reply. It is shared
  // because handlers may keep it past this call.
  auto responder = std::make_shared<PageResponder>(reply);
  const StringHandle text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  // Parsing without exceptions turns a non-string or unparsable value into a discarded result,
  // which is rejected below.
  gui::Json message = gui::Json::parse(text ? text.get() : "", nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
      !message["cmd"].is_string()) {
    responder->reject("malformed command message");
    return TRUE;
  }
  gui::CommandCall call;
  call.name = message["cmd"].get<std::string>();
  // Missing args become an empty object.
  call.args = message.contains("args") ? message["args"] : gui::Json::object();
  call.responder = responder;
  // The URL of the page being shown decides whether the caller counts as local for grants.
  const char* uri = rt->view_ ? webkit_web_view_get_uri(rt->view_) : nullptr;
  rt->dispatch_call(std::move(call), is_own_uri(uri), uri ? uri : "");
  // TRUE tells WebKit the reply will be sent, now or later.
  return TRUE;
}

void Runtime::dispatch_call(gui::CommandCall call, bool local, const std::string& url) {
  auto responder = call.responder;
  if (is_builtin(call.name)) {
    if (!is_allowed(grants_, call.name, window_label(), local, url)) {
      responder->reject(not_allowed_message(call.name));
      return;
    }
    // For example, "plugin:window|title" splits into group "window" and command "title".
    std::string_view rest = std::string_view(call.name).substr(std::string_view("plugin:").size());
    auto bar = rest.find('|');
    auto result = run_builtin(*this, rest.substr(0, bar), rest.substr(bar + 1), call.args);
    if (result)
      responder->resolve(std::move(*result));
    else
      responder->reject(result.error());
    return;
  }
  // The program's own commands are its business: no grant applies to them.
  std::string name = call.name;
  // With no handler, or a handler that returns false, the call is rejected as not found.
  if (!handler_ || !handler_(handle_, std::move(call)))
    responder->reject(not_found_message(name));
}

std::int64_t Runtime::add_listener(std::string event, std::string window, std::int64_t id) {
  // Ids are not checked for duplicates; the page's own id is returned.
  listeners_.push_back({id, std::move(event), std::move(window)});
  return id;
}

void Runtime::remove_listener(std::int64_t id) {
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

void Runtime::deliver(const std::string& event, const gui::Json& payload,
                      const std::string* target) {
  // With the view destroyed, events are dropped.
  if (!view_)
    return;
  bool wanted = false;
  // A listener matches on event name, and on its window label only when a target is given.
  for (const auto& l : listeners_)
    if (l.event == event && (!target || l.window == *target))
      wanted = true;
  if (!wanted)
    return;
  // The event and payload are JSON-serialised, so they reach the page as literals. The && guard
  // makes the script do nothing when the bridge is absent.
  std::string script = "window.__appShellInternal && window.__appShellInternal.dispatch(" +
                       dump(gui::Json(event)) + ", " + dump(payload) + ");";
  // The script's result is ignored, since no callback is passed.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// AppHandle and Builder --------------------------------------------------------------------------

void AppHandle::emit(std::string_view event, const gui::Json& payload) {
  // Captures only a weak pointer. A handle without a runtime yields an empty one that never locks,
  // so the event is dropped.
  std::weak_ptr<Runtime*> alive = runtime_ ? runtime_->alive() : std::weak_ptr<Runtime*>();
  post_to_main([alive, event = std::string(event), payload] {
    if (auto rt = alive.lock())
      (*rt)->deliver(event, payload, nullptr);
  });
}

void AppHandle::spawn_blocking(std::function<void()> work) {
  // One pool for the process; it grows with the work so a long install never starves others.
  static GThreadPool* pool = g_thread_pool_new(
      [](gpointer data, gpointer) {
        // The unique_ptr deletes the job once it has run.
        std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
        (*job)();
      },
      nullptr, -1, FALSE, nullptr);
  g_thread_pool_push(pool, new std::function<void()>(std::move(work)), nullptr);
}

Builder::Builder() = default;

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

std::expected<void, std::string> Builder::run(Context context) {
  // The runtime lives on this stack frame and is destroyed when run returns or open fails.
  Runtime runtime(std::move(context), std::move(states_), std::move(handler_));
  if (auto opened = runtime.open(); !opened)
    return opened;
  runtime.run();
  return {};
}

void fatal(std::string_view message) {
  // %.*s prints exactly the view's characters, with no terminator needed.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // _Exit skips destructors and atexit handlers and need not flush stdio, which is why stderr is
  // flushed first.
  std::_Exit(101);
}

}  // namespace kobrethun::shell
