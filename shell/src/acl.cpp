#include "shell/acl.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace kobrethun::shell {
namespace {

using namespace std::string_view_literals;

constexpr std::array kApp = {
    "version"sv, "name"sv, "shell_version"sv, "identifier"sv, "bundle_type"sv,
    "supports_multiple_windows"sv, "register_listener"sv, "remove_listener"sv,
    // not in the default set
    "app_show"sv, "app_hide"sv, "exit"sv, "set_app_theme"sv, "set_dock_visibility"sv,
    "default_window_icon"sv, "fetch_data_store_identifiers"sv, "remove_data_store"sv,
    "fetch_profiles"sv, "remove_profile"sv};
constexpr std::array kAppDefault = {"version"sv,           "name"sv,
                                    "shell_version"sv,     "identifier"sv,
                                    "bundle_type"sv,       "supports_multiple_windows"sv,
                                    "register_listener"sv, "remove_listener"sv};

constexpr std::array kEvent = {"listen"sv, "unlisten"sv, "emit"sv, "emit_to"sv};

constexpr std::array kImage = {"new"sv, "from_bytes"sv, "from_path"sv, "rgba"sv, "size"sv};

constexpr std::array kMenu = {"new"sv,
                              "append"sv,
                              "prepend"sv,
                              "insert"sv,
                              "remove"sv,
                              "remove_at"sv,
                              "items"sv,
                              "get"sv,
                              "popup"sv,
                              "create_default"sv,
                              "set_as_app_menu"sv,
                              "set_as_window_menu"sv,
                              "text"sv,
                              "set_text"sv,
                              "is_enabled"sv,
                              "set_enabled"sv,
                              "set_accelerator"sv,
                              "set_as_windows_menu_for_nsapp"sv,
                              "set_as_help_menu_for_nsapp"sv,
                              "is_checked"sv,
                              "set_checked"sv,
                              "set_icon"sv};

constexpr std::array kPath = {
    "resolve_directory"sv, "resolve_sidecar"sv, "resolve"sv,  "normalize"sv,  "join"sv,
    "dirname"sv,           "extname"sv,         "basename"sv, "is_absolute"sv};

constexpr std::array kResources = {"close"sv};

constexpr std::array kTray = {"new"sv,
                              "get_by_id"sv,
                              "remove_by_id"sv,
                              "set_icon"sv,
                              "set_icon_as_template"sv,
                              "set_icon_with_as_template"sv,
                              "set_native_icon"sv,
                              "set_menu"sv,
                              "set_tooltip"sv,
                              "set_title"sv,
                              "set_visible"sv,
                              "set_temp_dir_path"sv,
                              "set_show_menu_on_left_click"sv,
                              "set_show_menu_on_right_click"sv,
                              "set_menu_on_left_click"sv,
                              "show_menu"sv};

constexpr std::array kWebview = {
    "get_all_webviews"sv, "webview_position"sv, "webview_size"sv, "internal_toggle_devtools"sv,
    // not in the default set
    "create_webview"sv, "create_webview_window"sv, "webview_close"sv, "webview_show"sv,
    "webview_hide"sv, "set_webview_position"sv, "set_webview_size"sv, "set_webview_focus"sv,
    "set_webview_zoom"sv, "reparent"sv, "print"sv, "set_webview_background_color"sv,
    "set_webview_auto_resize"sv, "clear_all_browsing_data"sv};
constexpr std::array kWebviewDefault = {"get_all_webviews"sv, "webview_position"sv,
                                        "webview_size"sv, "internal_toggle_devtools"sv};

constexpr std::array kWindowDefault = {"get_all_windows"sv,
                                       "scale_factor"sv,
                                       "inner_position"sv,
                                       "outer_position"sv,
                                       "inner_size"sv,
                                       "outer_size"sv,
                                       "title"sv,
                                       "theme"sv,
                                       "is_fullscreen"sv,
                                       "is_minimized"sv,
                                       "is_maximized"sv,
                                       "is_focused"sv,
                                       "is_decorated"sv,
                                       "is_resizable"sv,
                                       "is_maximizable"sv,
                                       "is_minimizable"sv,
                                       "is_closable"sv,
                                       "is_visible"sv,
                                       "is_enabled"sv,
                                       "is_always_on_top"sv,
                                       "current_monitor"sv,
                                       "primary_monitor"sv,
                                       "monitor_from_point"sv,
                                       "available_monitors"sv,
                                       "cursor_position"sv,
                                       "activity_name"sv,
                                       "scene_identifier"sv,
                                       "internal_toggle_maximize"sv};
constexpr std::array kWindowChanging = {"create"sv,
                                        "close"sv,
                                        "destroy"sv,
                                        "show"sv,
                                        "hide"sv,
                                        "center"sv,
                                        "set_position"sv,
                                        "set_size"sv,
                                        "minimize"sv,
                                        "unminimize"sv,
                                        "maximize"sv,
                                        "unmaximize"sv,
                                        "toggle_maximize"sv,
                                        "set_focus"sv,
                                        "request_user_attention"sv,
                                        "start_dragging"sv,
                                        "start_resize_dragging"sv,
                                        "set_title"sv,
                                        "set_icon"sv,
                                        "set_decorations"sv,
                                        "set_shadow"sv,
                                        "set_min_size"sv,
                                        "set_max_size"sv,
                                        "set_size_constraints"sv,
                                        "set_resizable"sv,
                                        "set_maximizable"sv,
                                        "set_minimizable"sv,
                                        "set_closable"sv,
                                        "set_enabled"sv,
                                        "set_focusable"sv,
                                        "set_fullscreen"sv,
                                        "set_simple_fullscreen"sv,
                                        "set_always_on_top"sv,
                                        "set_always_on_bottom"sv,
                                        "set_visible_on_all_workspaces"sv,
                                        "set_content_protected"sv,
                                        "set_skip_taskbar"sv,
                                        "set_cursor_grab"sv,
                                        "set_cursor_visible"sv,
                                        "set_cursor_icon"sv,
                                        "set_cursor_position"sv,
                                        "set_ignore_cursor_events"sv,
                                        "set_background_color"sv,
                                        "set_effects"sv,
                                        "set_theme"sv,
                                        "set_title_bar_style"sv,
                                        "set_progress_bar"sv,
                                        "set_badge_count"sv,
                                        "set_badge_label"sv,
                                        "set_overlay_icon"sv,
                                        "set_prevent_overflow"sv};

constexpr auto kWindow = [] {
  std::array<std::string_view, kWindowDefault.size() + kWindowChanging.size()> all{};
  std::size_t i = 0;
  for (auto c : kWindowDefault)
    all[i++] = c;
  for (auto c : kWindowChanging)
    all[i++] = c;
  return all;
}();

const std::array<BuiltinGroup, 9> kGroups = {{
    {"app", kApp, kAppDefault},
    {"event", kEvent, kEvent},
    {"image", kImage, kImage},
    {"menu", kMenu, kMenu},
    {"path", kPath, kPath},
    {"resources", kResources, kResources},
    {"tray", kTray, kTray},
    {"webview", kWebview, kWebviewDefault},
    {"window", kWindow, kWindowDefault},
}};

std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::vector<Permission> build_catalogue() {
  std::vector<Permission> out;
  Permission umbrella{"core:default", {}, {}, {}};
  for (const auto& group : kGroups) {
    std::string prefix = "core:" + std::string(group.name) + ":";
    Permission defaults{prefix + "default", {}, {}, {}};
    for (auto command : group.commands) {
      std::string name = builtin_name(group.name, command);
      out.push_back({prefix + "allow-" + hyphenated(command), {name}, {}, {}});
      out.push_back({prefix + "deny-" + hyphenated(command), {}, {name}, {}});
    }
    for (auto command : group.defaults)
      defaults.includes.push_back(prefix + "allow-" + hyphenated(command));
    umbrella.includes.push_back(defaults.identifier);
    out.push_back(std::move(defaults));
  }
  out.push_back(std::move(umbrella));
  return out;
}

const Permission* find_permission(std::string_view identifier) {
  for (const auto& p : permission_catalogue())
    if (p.identifier == identifier)
      return &p;
  return nullptr;
}

std::expected<void, std::string> expand(std::string_view identifier, std::set<std::string>& allow,
                                        std::set<std::string>& deny, int depth) {
  if (depth > 8)
    return std::unexpected("permission " + std::string(identifier) + " nests too deep");
  const Permission* p = find_permission(identifier);
  if (!p)
    return std::unexpected("unknown permission " + std::string(identifier));
  allow.insert(p->allow.begin(), p->allow.end());
  deny.insert(p->deny.begin(), p->deny.end());
  for (const auto& inner : p->includes)
    if (auto r = expand(inner, allow, deny, depth + 1); !r)
      return r;
  return {};
}

}  // namespace

std::span<const BuiltinGroup> builtin_groups() {
  return kGroups;
}

std::string builtin_name(std::string_view group, std::string_view command) {
  return "plugin:" + std::string(group) + "|" + std::string(command);
}

bool is_builtin(std::string_view name) {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> s;
    for (const auto& g : kGroups)
      for (auto c : g.commands)
        s.insert(builtin_name(g.name, c));
    return s;
  }();
  return names.contains(name);
}

const std::vector<Permission>& permission_catalogue() {
  static const std::vector<Permission> catalogue = build_catalogue();
  return catalogue;
}

std::expected<std::vector<Grant>, std::string> resolve_grants(std::span<const Capability> records) {
  std::set<std::string> denied_everywhere;
  std::vector<std::pair<const Capability*, std::set<std::string>>> allowed;
  for (const auto& record : records) {
    std::set<std::string> allow, deny;
    for (const auto& id : record.permissions)
      if (auto r = expand(id, allow, deny, 0); !r)
        return std::unexpected(r.error());
    for (const auto& id : record.denied) {
      std::set<std::string> extra_allow;
      if (auto r = expand(id, extra_allow, deny, 0); !r)
        return std::unexpected(r.error());
      // Denying a set denies everything the set would allow.
      deny.insert(extra_allow.begin(), extra_allow.end());
    }
    denied_everywhere.insert(deny.begin(), deny.end());
    allowed.emplace_back(&record, std::move(allow));
  }
  std::vector<Grant> grants;
  for (const auto& [record, allow] : allowed)
    for (const auto& command : allow) {
      if (denied_everywhere.contains(command))
        continue;
      for (const auto& window : record->windows)
        grants.push_back({command, window, record->local, record->remote_urls});
    }
  return grants;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool is_allowed(std::span<const Grant> grants, std::string_view command, std::string_view label,
                bool local, std::string_view url) {
  for (const auto& g : grants) {
    if (g.command != command || !glob_match(g.window_pattern, label))
      continue;
    if (local && g.local)
      return true;
    if (!local)
      for (const auto& pattern : g.remote_urls)
        if (glob_match(pattern, url))
          return true;
  }
  return false;
}

std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_message(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace kobrethun::shell
