/*
 * Derives the permission catalogue from the built-in command table and turns grant records into
 * concrete grants. The table macro yields one Row per command, and Groups collects the rows by
 * group. build_catalogue turns each group into allow and deny permissions plus a default set.
 * resolve_grants expands each record's identifiers through that catalogue with expand, and
 * is_allowed then matches calls against the result with glob_match.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "builtin_table.hpp"

namespace kobrethun::shell {
namespace {

struct Row {
  std::string_view group;
  std::string_view name;
  bool granted_by_default;
};

// The table's handler column is ignored here; only the group, the command name and the default
// flag are kept.
#define KOBRETHUN_ROW(group, name, granted_by_default, handler) \
  Row{#group, #name, granted_by_default},
constexpr Row kRows[] = {KOBRETHUN_SHELL_BUILTINS(KOBRETHUN_ROW)};
#undef KOBRETHUN_ROW

// The table's rows grouped, in table order; the views point into storage kept for the process.
struct Groups {
  std::vector<std::vector<std::string_view>> commands, defaults;
  std::vector<BuiltinGroup> groups;

  // Groups keep the order in which they first appear: rows window/title (default), path/join and
  // window/close give window {title, close; default title} and path {join}. The spans are taken
  // only after every inner vector is filled, so later growth cannot move what they point at.
  Groups() {
    std::vector<std::string_view> names;
    for (const auto& row : kRows)
      if (std::find(names.begin(), names.end(), row.group) == names.end())
        names.push_back(row.group);
    commands.resize(names.size());
    defaults.resize(names.size());
    for (const auto& row : kRows) {
      const auto g = static_cast<std::size_t>(std::find(names.begin(), names.end(), row.group) -
                                              names.begin());
      commands[g].push_back(row.name);
      if (row.granted_by_default)
        defaults[g].push_back(row.name);
    }
    for (std::size_t g = 0; g < names.size(); ++g)
      groups.push_back({names[g], commands[g], defaults[g]});
  }
};

const Groups& grouped() {
  static const Groups groups;
  return groups;
}

std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// For each group in table order, the catalogue gets an allow and a deny permission per command,
// then the group's default set, which includes the allow permission of each default command.
// core:default includes every group default and comes last. For window/set_title this makes
// core:window:allow-set-title, which allows plugin:window|set_title.
std::vector<Permission> build_catalogue() {
  std::vector<Permission> out;
  Permission umbrella{"core:default", {}, {}, {}};
  for (const auto& group : builtin_groups()) {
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
  // Depth counts nesting from the record's identifier: core:default reaches an allow permission at
  // depth 2. A chain deeper than 8, such as an include cycle, is an error rather than endless
  // recursion.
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
  return grouped().groups;
}

std::string builtin_name(std::string_view group, std::string_view command) {
  return "plugin:" + std::string(group) + "|" + std::string(command);
}

bool is_builtin(std::string_view name) {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> s;
    for (const auto& row : kRows)
      s.insert(builtin_name(row.group, row.name));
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
    // A denial in any record removes the command from the grants of every record, not only its
    // own.
    denied_everywhere.insert(deny.begin(), deny.end());
    allowed.emplace_back(&record, std::move(allow));
  }
  std::vector<Grant> grants;
  for (const auto& [record, allow] : allowed)
    for (const auto& command : allow) {
      if (denied_everywhere.contains(command))
        continue;
      // A record with no window patterns produces no grants.
      for (const auto& window : record->windows)
        grants.push_back({command, window, record->local, record->remote_urls});
    }
  return grants;
}

// '*' matches any run of characters, including none, and '?' matches exactly one; the comparison
// is case-sensitive and nothing escapes these two characters. On a mismatch after a star, the star
// takes one more character and matching resumes. For example, "a*b" against "acb" first fails on
// 'b' against 'c', then retries with the star covering 'c' and succeeds.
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
  // Trailing stars can match the empty rest, so "main*" accepts "main".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool is_allowed(std::span<const Grant> grants, std::string_view command, std::string_view label,
                bool local, std::string_view url) {
  for (const auto& g : grants) {
    if (g.command != command || !glob_match(g.window_pattern, label))
      continue;
    // A local call needs a grant made for local content. A remote call needs one of the grant's
    // URL patterns to match, whatever the grant's local flag says. Any one matching grant is
    // enough.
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
