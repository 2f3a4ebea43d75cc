// The path group of the built-in commands: pure path text, and the user's standard directories as
// GLib knows them.

#include <glib.h>

#include <filesystem>

#include "builtin_call.hpp"

namespace kobrethun::shell {
namespace {

namespace fs = std::filesystem;
using gui::Json;

// Appends each element of `paths` to base with std::filesystem's operator/=, so an absolute
// element replaces everything before it. The result is then normalized as text without touching
// the disk: base "/home/u" with ["a", "../b"] gives "/home/u/b".
BuiltinResult joined(fs::path base, const Json& args) {
  if (!args.contains("paths") || !args["paths"].is_array())
    return std::unexpected("missing required argument `paths`");
  for (const auto& p : args["paths"]) {
    if (!p.is_string())
      return std::unexpected("`paths` must hold strings");
    base /= p.get<std::string>();
  }
  return base.lexically_normal().string();
}

// Maps a directory name to the string GLib reports for it. An unknown name, or a special directory
// that GLib has no entry for, gives null, and the caller turns that into its unknown-directory
// error.
const char* standard_directory(const std::string& name) {
  if (name == "home")
    return g_get_home_dir();
  if (name == "temp")
    return g_get_tmp_dir();
  if (name == "cache")
    return g_get_user_cache_dir();
  if (name == "config")
    return g_get_user_config_dir();
  if (name == "data")
    return g_get_user_data_dir();
  if (name == "document")
    return g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download")
    return g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return nullptr;
}

std::expected<fs::path, std::string> path_arg(const Json& args) {
  auto path = string_arg(args, "path");
  if (!path)
    return std::unexpected(path.error());
  return fs::path(*path);
}

}  // namespace

std::expected<std::string, std::string> string_arg(const Json& args, const char* key) {
  // Args that are not an object are rejected by the first check, so they never reach the member
  // lookups.
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    return std::unexpected(std::string("missing required string argument `") + key + "`");
  return args[key].get<std::string>();
}

BuiltinResult path_join(Runtime&, const BuiltinCall& call) {
  return joined({}, call.args);
}

BuiltinResult path_resolve(Runtime&, const BuiltinCall& call) {
  // The base is the process's current working directory at the time of the call.
  return joined(fs::current_path(), call.args);
}

BuiltinResult path_resolve_directory(Runtime&, const BuiltinCall& call) {
  auto dir = string_arg(call.args, "directory");
  if (!dir)
    return std::unexpected(dir.error());
  const char* base = standard_directory(*dir);
  if (!base)
    return std::unexpected("unknown directory `" + *dir + "`");
  fs::path out = base;
  // A `path` that is missing or not a string is ignored, leaving the bare directory.
  if (call.args.contains("path") && call.args["path"].is_string())
    out /= call.args["path"].get<std::string>();
  return out.lexically_normal().string();
}

BuiltinResult path_normalize(Runtime&, const BuiltinCall& call) {
  auto p = path_arg(call.args);
  if (!p)
    return std::unexpected(p.error());
  return p->lexically_normal().string();
}

BuiltinResult path_dirname(Runtime&, const BuiltinCall& call) {
  auto p = path_arg(call.args);
  if (!p)
    return std::unexpected(p.error());
  // A bare file name such as "notes.txt" has no parent, and this is reported as an error rather
  // than as an empty string.
  if (!p->has_parent_path())
    return std::unexpected("path has no parent directory");
  return p->parent_path().string();
}

BuiltinResult path_extname(Runtime&, const BuiltinCall& call) {
  auto p = path_arg(call.args);
  if (!p)
    return std::unexpected(p.error());
  if (!p->has_extension())
    return std::unexpected("path has no extension");
  // The leading dot is dropped, so "archive.tar.gz" gives "gz"; a name like ".bashrc" counts as
  // having no extension.
  return p->extension().string().substr(1);
}

BuiltinResult path_basename(Runtime&, const BuiltinCall& call) {
  auto p = path_arg(call.args);
  if (!p)
    return std::unexpected(p.error());
  std::string name = p->filename().string();
  // The suffix is cut only when the name ends with it exactly: "report.pdf" with ext ".pdf" gives
  // "report", and an ext that does not match leaves the name whole. An ext that is not a string is
  // ignored.
  if (call.args.contains("ext") && call.args["ext"].is_string()) {
    std::string ext = call.args["ext"];
    if (name.ends_with(ext))
      name.resize(name.size() - ext.size());
  }
  return name;
}

BuiltinResult path_is_absolute(Runtime&, const BuiltinCall& call) {
  auto p = path_arg(call.args);
  if (!p)
    return std::unexpected(p.error());
  // Answers with a JSON boolean.
  return p->is_absolute();
}

}  // namespace kobrethun::shell
