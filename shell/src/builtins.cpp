// The shell's own commands. Reads answer from the live window; what this platform cannot do is an
// error of its own, never a pretended success.

#include <glib.h>

#include <filesystem>

#include "runtime.hpp"

namespace kobrethun::shell {
namespace {

using gui::Json;
using Result = std::expected<Json, std::string>;

Result unavailable(std::string_view group, std::string_view command) {
  return std::unexpected("plugin:" + std::string(group) + "|" + std::string(command) +
                         " is not available in this shell on this platform");
}

std::expected<std::string, std::string> string_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    return std::unexpected(std::string("missing required string argument `") + key + "`");
  return args[key].get<std::string>();
}

Result event_command(Runtime& rt, std::string_view command, const Json& args) {
  if (command == "listen") {
    auto event = string_arg(args, "event");
    if (!event)
      return std::unexpected(event.error());
    if (!args.contains("handler") || !args["handler"].is_number_integer())
      return std::unexpected("missing required integer argument `handler`");
    return rt.add_listener(*event, rt.window_label(), args["handler"].get<std::int64_t>());
  }
  if (command == "unlisten") {
    if (!args.contains("eventId") || !args["eventId"].is_number_integer())
      return std::unexpected("missing required integer argument `eventId`");
    rt.remove_listener(args["eventId"].get<std::int64_t>());
    return Json(nullptr);
  }
  if (command == "emit" || command == "emit_to") {
    auto event = string_arg(args, "event");
    if (!event)
      return std::unexpected(event.error());
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    if (command == "emit") {
      rt.deliver(*event, payload, nullptr);
      return Json(nullptr);
    }
    std::string target;
    if (args.contains("target") && args["target"].is_string())
      target = args["target"];
    else if (args.contains("target") && args["target"].is_object() &&
             args["target"].contains("label") && args["target"]["label"].is_string())
      target = args["target"]["label"];
    else
      return std::unexpected("missing required argument `target`");
    rt.deliver(*event, payload, &target);
    return Json(nullptr);
  }
  return unavailable("event", command);
}

Result app_command(Runtime& rt, std::string_view command) {
  const Context& c = rt.context();
  if (command == "name")
    return c.package.name;
  if (command == "version")
    return c.package.version.to_string();
  if (command == "identifier")
    return c.identifier;
  if (command == "shell_version")
    return std::to_string(webkit_get_major_version()) + "." +
           std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  if (command == "bundle_type")
    return Json(nullptr);  // not run from an installed package
  if (command == "supports_multiple_windows")
    return true;
  return unavailable("app", command);
}

Json size_json(int width, int height, int scale) {
  Json out = Json::object();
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
  out["name"] = name ? Json(name) : Json(nullptr);
  out["size"] = size_json(g.width, g.height, scale);
  out["position"] = {{"x", g.x * scale}, {"y", g.y * scale}};
  out["scaleFactor"] = scale;
  return out;
}

Result window_command(Runtime& rt, std::string_view command, const Json& args) {
  if (args.is_object() && args.contains("label") && args["label"].is_string() &&
      args["label"] != rt.window_label())
    return std::unexpected("window not found");
  GtkWindow* w = rt.window();
  if (!w)
    return std::unexpected("window not found");
  GtkWidget* widget = GTK_WIDGET(w);
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
  GdkToplevelState state = surface && GDK_IS_TOPLEVEL(surface)
                               ? gdk_toplevel_get_state(GDK_TOPLEVEL(surface))
                               : GdkToplevelState{};
  GdkDisplay* display = gtk_widget_get_display(widget);

  if (command == "get_all_windows")
    return Json::array({rt.window_label()});
  if (command == "title")
    return std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (command == "scale_factor")
    return scale;
  if (command == "inner_size" || command == "outer_size") {
    // No client-side frame here: the surface is the whole window.
    if (surface)
      return size_json(gdk_surface_get_width(surface), gdk_surface_get_height(surface), scale);
    return size_json(gtk_widget_get_width(widget), gtk_widget_get_height(widget), scale);
  }
  if (command == "is_fullscreen")
    return static_cast<bool>(gtk_window_is_fullscreen(w));
  if (command == "is_maximized")
    return static_cast<bool>(gtk_window_is_maximized(w));
  if (command == "is_minimized")
    return (state & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
  if (command == "is_focused")
    return static_cast<bool>(gtk_window_is_active(w));
  if (command == "is_decorated")
    return static_cast<bool>(gtk_window_get_decorated(w));
  if (command == "is_resizable" || command == "is_maximizable")
    return static_cast<bool>(gtk_window_get_resizable(w));
  if (command == "is_minimizable")
    return true;
  if (command == "is_closable")
    return static_cast<bool>(gtk_window_get_deletable(w));
  if (command == "is_visible")
    return static_cast<bool>(gtk_widget_get_visible(widget));
  if (command == "is_enabled")
    return static_cast<bool>(gtk_widget_get_sensitive(widget));
  if (command == "is_always_on_top")
    return (state & GDK_TOPLEVEL_STATE_ABOVE) != 0;
  if (command == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  }
  if (command == "current_monitor") {
    if (!surface)
      return Json(nullptr);
    GdkMonitor* m = gdk_display_get_monitor_at_surface(display, surface);
    return m ? monitor_json(m) : Json(nullptr);
  }
  if (command == "available_monitors" || command == "primary_monitor" ||
      command == "monitor_from_point") {
    GListModel* monitors = gdk_display_get_monitors(display);
    Json all = Json::array();
    for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
      auto* m = GDK_MONITOR(g_list_model_get_item(monitors, i));
      if (command == "monitor_from_point") {
        double x = args.value("x", 0.0), y = args.value("y", 0.0);
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        int s = gdk_monitor_get_scale_factor(m);
        if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s) {
          Json found = monitor_json(m);
          g_object_unref(m);
          return found;
        }
      } else {
        all.push_back(monitor_json(m));
      }
      g_object_unref(m);
    }
    if (command == "available_monitors")
      return all;
    if (command == "monitor_from_point")
      return Json(nullptr);
    // GTK names no primary monitor; the first one is what the display lists first.
    return all.empty() ? Json(nullptr) : all[0];
  }
  if (command == "internal_toggle_maximize") {
    if (!gtk_window_get_resizable(w))
      return Json(nullptr);
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return Json(nullptr);
  }
  // Positions, the cursor and the mobile identifiers have no meaning or no API under GTK 4.
  return unavailable("window", command);
}

Result webview_command(Runtime& rt, std::string_view command) {
  WebKitWebView* view = rt.web_view();
  if (!view)
    return std::unexpected("webview not found");
  if (command == "get_all_webviews") {
    Json one = Json::object();
    one["label"] = rt.window_label();
    one["windowLabel"] = rt.window_label();
    return Json::array({one});
  }
  if (command == "webview_position")
    return Json{{"x", 0}, {"y", 0}};
  if (command == "webview_size") {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
    return size_json(gtk_widget_get_width(GTK_WIDGET(view)),
                     gtk_widget_get_height(GTK_WIDGET(view)), scale);
  }
  if (command == "internal_toggle_devtools") {
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)))
      return std::unexpected("developer tools are not enabled in this build");
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return Json(nullptr);
  }
  return unavailable("webview", command);
}

Result path_command(std::string_view command, const Json& args) {
  namespace fs = std::filesystem;
  auto path_arg = [&]() { return string_arg(args, "path"); };
  if (command == "join") {
    if (!args.contains("paths") || !args["paths"].is_array())
      return std::unexpected("missing required argument `paths`");
    fs::path out;
    for (const auto& p : args["paths"]) {
      if (!p.is_string())
        return std::unexpected("`paths` must hold strings");
      out /= p.get<std::string>();
    }
    return out.lexically_normal().string();
  }
  if (command == "resolve") {
    if (!args.contains("paths") || !args["paths"].is_array())
      return std::unexpected("missing required argument `paths`");
    fs::path out = fs::current_path();
    for (const auto& p : args["paths"]) {
      if (!p.is_string())
        return std::unexpected("`paths` must hold strings");
      out /= p.get<std::string>();
    }
    return out.lexically_normal().string();
  }
  if (command == "resolve_directory") {
    auto dir = string_arg(args, "directory");
    if (!dir)
      return std::unexpected(dir.error());
    const char* base = nullptr;
    if (*dir == "home")
      base = g_get_home_dir();
    else if (*dir == "temp")
      base = g_get_tmp_dir();
    else if (*dir == "cache")
      base = g_get_user_cache_dir();
    else if (*dir == "config")
      base = g_get_user_config_dir();
    else if (*dir == "data")
      base = g_get_user_data_dir();
    else if (*dir == "document")
      base = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    else if (*dir == "download")
      base = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!base)
      return std::unexpected("unknown directory `" + *dir + "`");
    fs::path out = base;
    if (args.contains("path") && args["path"].is_string())
      out /= args["path"].get<std::string>();
    return out.lexically_normal().string();
  }
  if (command == "resolve_sidecar")
    return unavailable("path", command);
  auto path = path_arg();
  if (!path)
    return std::unexpected(path.error());
  fs::path p(*path);
  if (command == "normalize")
    return p.lexically_normal().string();
  if (command == "dirname") {
    if (!p.has_parent_path())
      return std::unexpected("path has no parent directory");
    return p.parent_path().string();
  }
  if (command == "extname") {
    if (!p.has_extension())
      return std::unexpected("path has no extension");
    return p.extension().string().substr(1);
  }
  if (command == "basename") {
    std::string name = p.filename().string();
    if (args.contains("ext") && args["ext"].is_string()) {
      std::string ext = args["ext"];
      if (name.ends_with(ext))
        name.resize(name.size() - ext.size());
    }
    return name;
  }
  if (command == "is_absolute")
    return p.is_absolute();
  return unavailable("path", command);
}

}  // namespace

std::expected<Json, std::string> run_builtin(Runtime& runtime, std::string_view group,
                                             std::string_view command, const Json& args) {
  if (group == "event")
    return event_command(runtime, command, args);
  if (group == "app")
    return app_command(runtime, command);
  if (group == "window")
    return window_command(runtime, command, args);
  if (group == "webview")
    return webview_command(runtime, command);
  if (group == "path")
    return path_command(command, args);
  // Images, menus, tray icons and the resources that hold them are not part of this shell.
  return unavailable(group, command);
}

}  // namespace kobrethun::shell
