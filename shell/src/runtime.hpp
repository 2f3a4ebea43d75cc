#pragma once

// The shell's inside: the GTK window, the WebKit view, the app scheme and the page bridge. Only
// the shell and its tests include this.

#include <webkit/webkit.h>

#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "glib_handle.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/asset_server.hpp"

namespace kobrethun::shell {

inline constexpr const char* kScheme = "kobrethun";
inline constexpr const char* kOrigin = "kobrethun://localhost";

// Runs `fn` on the main loop; at once when called on the main thread.
void post_to_main(std::move_only_function<void()> fn);

struct Listener {
  std::int64_t id;
  std::string event;
  std::string window;
};

class Runtime {
 public:
  Runtime(Context context, std::map<std::type_index, std::shared_ptr<void>> states,
          InvokeHandler handler);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Initialises the toolkit and opens the context's window on its start URL.
  std::expected<void, std::string> open();
  // Runs the event loop until the window is gone.
  void run();

  AppHandle& handle() { return handle_; }
  const Context& context() const { return context_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const std::string& window_label() const { return context_.window.label; }

  // Delivers an event to the listeners of every window (or only `target`). Main thread.
  void deliver(const std::string& event, const gui::Json& payload, const std::string* target);
  void dispatch_call(gui::CommandCall call, bool local, const std::string& url);

  std::int64_t add_listener(std::string event, std::string window, std::int64_t id);
  void remove_listener(std::int64_t id);

  // Alive while the runtime is; posted work checks it before touching the runtime.
  std::weak_ptr<Runtime*> alive() const { return alive_; }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer);
  void set_icon();

  Context context_;
  AppHandle handle_;
  InvokeHandler handler_;
  std::shared_ptr<AssetServer> assets_;
  std::vector<Grant> grants_;
  std::vector<Listener> listeners_;
  std::shared_ptr<Runtime*> alive_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectHandle<WebKitUserContentManager> content_;
  MainLoopHandle loop_;
};

// The shell's own commands; `command` is the part after "plugin:{group}|".
std::expected<gui::Json, std::string> run_builtin(Runtime& runtime, std::string_view group,
                                                  std::string_view command, const gui::Json& args);

}  // namespace kobrethun::shell
