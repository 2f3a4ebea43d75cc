#pragma once

// The shell's built-in commands, their permission catalogue, and the check of page calls against
// the grants resolved from the context's grant records.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace kobrethun::shell {

struct BuiltinGroup {
  std::string_view name;                       // "window"
  std::span<const std::string_view> commands;  // "title", "set_title", ...
  std::span<const std::string_view> defaults;  // the group's default set
};

std::span<const BuiltinGroup> builtin_groups();

// Page-side name of a built-in command: "plugin:{group}|{command}".
std::string builtin_name(std::string_view group, std::string_view command);
bool is_builtin(std::string_view name);

// Permission identifiers: "core:{group}:allow-{command}" / "deny-{command}" (underscores become
// hyphens), "core:{group}:default", and the umbrella "core:default".
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;     // built-in names
  std::vector<std::string> deny;      // built-in names
  std::vector<std::string> includes;  // other permission identifiers
};
const std::vector<Permission>& permission_catalogue();

struct Grant {
  std::string command;         // built-in name
  std::string window_pattern;  // label glob
  bool local = true;           // the program's own content
  std::vector<std::string> remote_urls;
};

// Expands the records into one grant per allowed command and window pattern; a denial anywhere
// removes the command. Unknown identifiers are an error: a typo must not widen or narrow silently.
std::expected<std::vector<Grant>, std::string> resolve_grants(std::span<const Capability> records);

bool glob_match(std::string_view pattern, std::string_view text);

// Whether a call of `command` from window `label` showing own (`local`) or remote content `url`
// is granted.
bool is_allowed(std::span<const Grant> grants, std::string_view command, std::string_view label,
                bool local, std::string_view url);

std::string not_allowed_message(std::string_view command);
std::string not_found_message(std::string_view command);

}  // namespace kobrethun::shell
