#pragma once

// What a built-in command's handler gets and gives. Only the shell's sources include this.

#include <expected>
#include <string>
#include <string_view>

#include "installer_gui/shell_api.hpp"

namespace kobrethun::shell {

class Runtime;

struct BuiltinCall {
  std::string_view group;
  std::string_view command;  // the part after "plugin:{group}|"
  const gui::Json& args;
};

using BuiltinResult = std::expected<gui::Json, std::string>;

// The path group: text operations on paths and the user's standard directories.
BuiltinResult path_resolve_directory(Runtime&, const BuiltinCall& call);
BuiltinResult path_resolve(Runtime&, const BuiltinCall& call);
BuiltinResult path_normalize(Runtime&, const BuiltinCall& call);
BuiltinResult path_join(Runtime&, const BuiltinCall& call);
BuiltinResult path_dirname(Runtime&, const BuiltinCall& call);
BuiltinResult path_extname(Runtime&, const BuiltinCall& call);
BuiltinResult path_basename(Runtime&, const BuiltinCall& call);
BuiltinResult path_is_absolute(Runtime&, const BuiltinCall& call);

// A string argument of the call, or the error that names it.
std::expected<std::string, std::string> string_arg(const gui::Json& args, const char* key);

}  // namespace kobrethun::shell
