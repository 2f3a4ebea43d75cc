// The shell's own commands. Reads answer from the live window; what this platform cannot do is an
// error of its own, never a pretended success.

#include <algorithm>
#include <utility>

#include "builtin_call.hpp"
#include "builtin_table.hpp"
#include "runtime.hpp"

namespace kobrethun::shell {
namespace {

using gui::Json;
using Result = BuiltinResult;
using Handler = Result (*)(Runtime&, const BuiltinCall&);

// Builds the refusal from the group and command as builtin_name renders them, so the page's
// promise is rejected with a message naming the command rather than resolved.
Result unavailable_here(const BuiltinCall& call) {
  return std::unexpected(builtin_name(call.group, call.command) +
                         " is not available in this shell on this platform");
}

// Images, menus, tray icons and the resources that hold them are not part of this shell.
Result unavailable(Runtime&, const BuiltinCall& call) {
  return unavailable_here(call);
}

// Events ------------------------------------------------------------------------------------------

Result event_listen(Runtime& rt, const BuiltinCall& call) {
  const Json& args = call.args;
  auto event = string_arg(args, "event");
  if (!event)
    return std::unexpected(event.error());
  if (!args.contains("handler") || !args["handler"].is_number_integer())
    return std::unexpected("missing required integer argument `handler`");
  // The page's handler id is stored and handed back as the listener id. The listener is bound to
  // this shell's window label, which event_emit_to compares with its target.
  return rt.add_listener(*event, rt.window_label(), args["handler"].get<std::int64_t>());
}

Result event_unlisten(Runtime& rt, const BuiltinCall& call) {
  const Json& args = call.args;
  if (!args.contains("eventId") || !args["eventId"].is_number_integer())
    return std::unexpected("missing required integer argument `eventId`");
  // Removes every listener stored under this id, so an unknown id is a quiet no-op that still
  // resolves with null.
  rt.remove_listener(args["eventId"].get<std::int64_t>());
  return Json(nullptr);
}

Json payload_of(const Json& args) {
  // A missing payload becomes JSON null rather than an error, so an emit without data still
  // reaches its listeners.
  return args.contains("payload") ? args["payload"] : Json(nullptr);
}

Result event_emit(Runtime& rt, const BuiltinCall& call) {
  auto event = string_arg(call.args, "event");
  if (!event)
    return std::unexpected(event.error());
  // A null target lets every listener of the event qualify, whatever window label it was stored
  // with.
  rt.deliver(*event, payload_of(call.args), nullptr);
  return Json(nullptr);
}

Result event_emit_to(Runtime& rt, const BuiltinCall& call) {
  const Json& args = call.args;
  auto event = string_arg(args, "event");
  if (!event)
    return std::unexpected(event.error());
  std::string target;
  // The target may be a bare label or an object with a string `label`, e.g. "main" or
  // {"label":"main"}. Any other shape is refused before anything is delivered.
  if (args.contains("target") && args["target"].is_string())
    target = args["target"];
  else if (args.contains("target") && args["target"].is_object() &&
           args["target"].contains("label") && args["target"]["label"].is_string())
    target = args["target"]["label"];
  else
    return std::unexpected("missing required argument `target`");
  rt.deliver(*event, payload_of(args), &target);
  return Json(nullptr);
}

// Application -------------------------------------------------------------------------------------

Result app_name(Runtime& rt, const BuiltinCall&) {
  return rt.context().package.name;
}
Result app_version(Runtime& rt, const BuiltinCall&) {
  return rt.context().package.version.to_string();
}
Result app_identifier(Runtime& rt, const BuiltinCall&) {
  return rt.context().identifier;
}
Result app_shell_version(Runtime&, const BuiltinCall&) {
  // Reports the WebKit library's runtime version, not the program's. For example, 2, 44 and 1
  // become "2.44.1".
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}
Result app_bundle_type(Runtime&, const BuiltinCall&) {
  return Json(nullptr);  // not run from an installed package
}
Result app_supports_multiple_windows(Runtime&, const BuiltinCall&) {
  return true;
}

// Windows and web views ---------------------------------------------------------------------------

// The window a call names (only this shell's one) and what its reads need.
struct WindowView {
  // Borrowed from the runtime's context, so a view must not outlive the call that built it.
  const std::string& label;
  GtkWindow* window;
  GtkWidget* widget;
  // The widget's integer scale factor, used to turn logical sizes into device pixels.
  int scale;
  GdkSurface* surface;
  // Empty when the surface is missing or is not a toplevel, so every toplevel_flag read is false
  // then.
  GdkToplevelState state;
  GdkDisplay* display;
};

using WindowHandler = Result (*)(const WindowView&, const BuiltinCall&);

// Refuses a call that names any other label before touching GTK. Calls with no label, or with args
// that are not an object, fall through to this window. The view is rebuilt on each call, so
// surface and state are read at call time.
template <WindowHandler Handle>
Result on_window(Runtime& rt, const BuiltinCall& call) {
  const Json& args = call.args;
  if (args.is_object() && args.contains("label") && args["label"].is_string() &&
      args["label"] != rt.window_label())
    return std::unexpected("window not found");
  GtkWindow* w = rt.window();
  if (!w)
    return std::unexpected("window not found");
  // The surface exists only once the window is realized. It may be null here, and the handlers
  // check it before using it.
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
  const WindowView view{rt.window_label(),
                        w,
                        GTK_WIDGET(w),
                        gtk_widget_get_scale_factor(GTK_WIDGET(w)),
                        surface,
                        surface && GDK_IS_TOPLEVEL(surface)
                            ? gdk_toplevel_get_state(GDK_TOPLEVEL(surface))
                            : GdkToplevelState{},
                        gtk_widget_get_display(GTK_WIDGET(w))};
  return Handle(view, call);
}

template <gboolean (*Read)(GtkWindow*)>
Result window_flag(const WindowView& w, const BuiltinCall&) {
  // Turns the gboolean into a JSON boolean, so the page sees true or false rather than 1 or 0.
  return static_cast<bool>(Read(w.window));
}

template <gboolean (*Read)(GtkWidget*)>
Result widget_flag(const WindowView& w, const BuiltinCall&) {
  return static_cast<bool>(Read(w.widget));
}

template <GdkToplevelState Flag>
Result toplevel_flag(const WindowView& w, const BuiltinCall&) {
  // Tests one bit of the toplevel state. A flag reads true only while its bit is set.
  return (w.state & Flag) != 0;
}

// Positions, the cursor and the mobile identifiers have no meaning or no API under GTK 4.
Result window_unavailable(const WindowView&, const BuiltinCall& call) {
  return unavailable_here(call);
}

Json size_json(int width, int height, int scale) {
  Json out = Json::object();
  // Logical sizes are multiplied by the scale to give device pixels, e.g. 800x600 at scale 2
  // becomes 1600x1200.
  out["width"] = width * scale;
  out["height"] = height * scale;
  return out;
}

Json monitor_json(GdkMonitor* monitor) {
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  int scale = gdk_monitor_get_scale_factor(monitor);
  Json out = Json::object();
  const char* name = gdk_monitor_get_connector(monitor);
  // A monitor without a connector name reports JSON null rather than an empty string.
  out["name"] = name ? Json(name) : Json(nullptr);
  out["size"] = size_json(g.width, g.height, scale);
  // Position is scaled like size, so coordinates and extents share one unit.
  out["position"] = {{"x", g.x * scale}, {"y", g.y * scale}};
  out["scaleFactor"] = scale;
  return out;
}

std::vector<GObjectHandle<GdkMonitor>> monitors_of(GdkDisplay* display) {
  GListModel* monitors = gdk_display_get_monitors(display);
  std::vector<GObjectHandle<GdkMonitor>> out;
  // Each item comes with a new reference, which its handle drops when the vector ends. The vector
  // is a snapshot of the display's list, not a live view of it.
  for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i)
    out.emplace_back(GDK_MONITOR(g_list_model_get_item(monitors, i)));
  return out;
}

Result window_all(const WindowView& w, const BuiltinCall&) {
  return Json::array({w.label});
}

Result window_title(const WindowView& w, const BuiltinCall&) {
  const char* title = gtk_window_get_title(w.window);
  // An untitled window yields an empty string instead of null.
  return std::string(title ? title : "");
}

Result window_scale_factor(const WindowView& w, const BuiltinCall&) {
  return w.scale;
}

// Uses the surface size once the window is realized and the widget's allocated size before that.
// Both are logical sizes and are scaled by size_json.
Result window_size(const WindowView& w, const BuiltinCall&) {
  // No client-side frame here: the surface is the whole window.
  if (w.surface)
    return size_json(gdk_surface_get_width(w.surface), gdk_surface_get_height(w.surface), w.scale);
  return size_json(gtk_widget_get_width(w.widget), gtk_widget_get_height(w.widget), w.scale);
}

Result window_is_minimizable(const WindowView&, const BuiltinCall&) {
  return true;
}

Result window_theme(const WindowView&, const BuiltinCall&) {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  // Reads the GTK setting that prefers a dark theme. An unset setting leaves `dark` FALSE and
  // reads as "light".
  return dark ? "dark" : "light";
}

Result window_current_monitor(const WindowView& w, const BuiltinCall&) {
  // An unrealized window has no surface to locate, so no monitor is reported.
  if (!w.surface)
    return Json(nullptr);
  GdkMonitor* m = gdk_display_get_monitor_at_surface(w.display, w.surface);
  return m ? monitor_json(m) : Json(nullptr);
}

Result window_available_monitors(const WindowView& w, const BuiltinCall&) {
  Json all = Json::array();
  for (const auto& m : monitors_of(w.display))
    all.push_back(monitor_json(m.get()));
  return all;
}

// GTK names no primary monitor; the first one is what the display lists first.
Result window_primary_monitor(const WindowView& w, const BuiltinCall&) {
  auto monitors = monitors_of(w.display);
  return monitors.empty() ? Json(nullptr) : monitor_json(monitors.front().get());
}

Result window_monitor_from_point(const WindowView& w, const BuiltinCall& call) {
  // Missing coordinates default to 0. They are compared in the same scaled pixels that
  // monitor_json reports. For example, a monitor at x 1920, width 1920 and scale 1 holds 1920 <= x
  // < 3840. The first monitor containing the point wins, and a point on none gives null.
  const double x = call.args.value("x", 0.0), y = call.args.value("y", 0.0);
  for (const auto& m : monitors_of(w.display)) {
    GdkRectangle g;
    gdk_monitor_get_geometry(m.get(), &g);
    const int s = gdk_monitor_get_scale_factor(m.get());
    if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s)
      return monitor_json(m.get());
  }
  return Json(nullptr);
}

Result window_toggle_maximize(const WindowView& w, const BuiltinCall&) {
  // A non-resizable window is left as it is and still answers null, not an error.
  if (!gtk_window_get_resizable(w.window))
    return Json(nullptr);
  if (gtk_window_is_maximized(w.window))
    gtk_window_unmaximize(w.window);
  else
    gtk_window_maximize(w.window);
  return Json(nullptr);
}

using WebViewHandler = Result (*)(Runtime&, WebKitWebView*, const BuiltinCall&);

template <WebViewHandler Handle>
Result on_webview(Runtime& rt, const BuiltinCall& call) {
  // As in on_window, a view already gone answers with an error instead of being touched.
  WebKitWebView* view = rt.web_view();
  if (!view)
    return std::unexpected("webview not found");
  return Handle(rt, view, call);
}

Result webview_all(Runtime& rt, WebKitWebView*, const BuiltinCall&) {
  Json one = Json::object();
  one["label"] = rt.window_label();
  one["windowLabel"] = rt.window_label();
  return Json::array({one});
}

Result webview_position(Runtime&, WebKitWebView*, const BuiltinCall&) {
  // The view is the window's only child, so its position within the window is reported as the
  // origin.
  return Json{{"x", 0}, {"y", 0}};
}

Result webview_size(Runtime&, WebKitWebView* view, const BuiltinCall&) {
  // Uses the view widget's own scale and allocated size, scaled like window_size.
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  return size_json(gtk_widget_get_width(GTK_WIDGET(view)), gtk_widget_get_height(GTK_WIDGET(view)),
                   scale);
}

Result webview_toggle_devtools(Runtime&, WebKitWebView* view, const BuiltinCall&) {
  // Whether developer tools exist depends on the view's settings. When they are off, the command
  // fails instead of doing nothing.
  if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)))
    return std::unexpected("developer tools are not enabled in this build");
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector counts as open when it is attached or has its own inspector view. Either state
  // closes it; otherwise it is shown.
  if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  return Json(nullptr);
}

Result webview_unavailable(Runtime&, WebKitWebView*, const BuiltinCall& call) {
  return unavailable_here(call);
}

// One dispatch row: the group and command that follow "plugin:" in a call name, and the function
// that answers them.
struct Entry {
  std::string_view group;
  std::string_view command;
  Handler handler;
};

// Stringifies the bare group and name tokens of each builtin row into an Entry. The
// granted-by-default column is dropped, because dispatch here does not use it.
#define KOBRETHUN_ROW(group, name, granted_by_default, handler) Entry{#group, #name, handler},
constexpr Entry kEntries[] = {KOBRETHUN_SHELL_BUILTINS(KOBRETHUN_ROW)};
#undef KOBRETHUN_ROW

}  // namespace

std::expected<Json, std::string> run_builtin(Runtime& runtime, std::string_view group,
                                             std::string_view command, const Json& args) {
  const BuiltinCall call{group, command, args};
  // A linear search over the table; the first row matching both group and command wins.
  const auto* entry = std::ranges::find_if(
      kEntries, [&](const Entry& e) { return e.group == group && e.command == command; });
  // A pair with no row gets the same "not available" error as a deliberately unsupported command.
  return entry == std::end(kEntries) ? unavailable(runtime, call) : entry->handler(runtime, call);
}

}  // namespace kobrethun::shell
