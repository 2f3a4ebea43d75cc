#include "runtime_installer/setup/state_paths.hpp"

#include "platform/environment.hpp"
#include "platform/private_directory.hpp"
#include "platform/remove_tree.hpp"
#include "runtime_installer/bundle_version.hpp"
#include "runtime_installer/text/text.hpp"

#include <set>
#include <string>
#include <system_error>

namespace kobrethun {

namespace fs = std::filesystem;

namespace {

constexpr char DEFAULT_PROGRAMDATA[] = "C:\\ProgramData";
constexpr std::string_view STATE_ROOT_NAME = "kobrethun";
// The folders below the state root that the install writes into.
constexpr std::string_view WSL_FOLDER = "wsl";
constexpr std::string_view BUNDLE_FOLDER = "bundle";

// A file another process holds open may be free a moment later, so each entry gets a few tries.
void remove_entry(const fs::path& entry, const SleepFunction& sleep) {
  for (int attempt = 1; attempt <= PURGE_ATTEMPTS; ++attempt) {
    // Links are looked at, never through: a link to elsewhere is removed as a link.
    std::error_code ec;
    platform::remove_tree(entry, ec);
    if (!ec)
      return;
    if (attempt < PURGE_ATTEMPTS)
      sleep(PURGE_RETRY_PAUSE);
  }
}

// Creates or checks a directory that must be this user's alone; the error names it.
EngineResult<void> private_directory(std::string_view what, const fs::path& dir,
                                     platform::ExistingDirectory existing) {
  const auto made = platform::ensure_private_directory(dir, existing);
  if (made)
    return {};
  const std::string name = std::string(what) + " " + path_text(dir);
  std::string detail;
  switch (made.error().problem) {
    case platform::PrivateDirectoryProblem::CannotCreate:
      detail = name + " cannot be created: " + made.error().error.message();
      break;
    case platform::PrivateDirectoryProblem::CannotMakePrivate:
      detail = name + " is there but cannot be made private: " + made.error().error.message();
      break;
    case platform::PrivateDirectoryProblem::NotADirectory:
      detail = name + " is in the way as a link or a file; remove it and try again";
      break;
    case platform::PrivateDirectoryProblem::ForeignOwner:
      detail = name + " belongs to another user; remove it and try again";
      break;
    case platform::PrivateDirectoryProblem::OpenToOthers:
      detail = name + " can be written by other users; remove it and try again";
      break;
  }
  return std::unexpected(EngineError::State{std::move(detail)});
}

}  // namespace

fs::path state_root() {
  // Kept as the platform's own path: on Windows a narrow string would pass a code page.
  const auto programdata = platform::env_path("PROGRAMDATA");
  return (programdata ? *programdata : fs::path(DEFAULT_PROGRAMDATA)) / STATE_ROOT_NAME;
}

fs::path setup_json_path() {
  return state_root() / "setup.json";
}

fs::path in_progress_record_path() {
  return state_root() / "install-in-progress.json";
}

fs::path record_temp_path(const fs::path& record) {
  fs::path temp = record;
  return temp.replace_extension(".kobrethun-setup-tmp");
}

fs::path distro_location_dir() {
  return state_root() / WSL_FOLDER / "ubuntu";
}

fs::path extraction_dir() {
  return state_root() / BUNDLE_FOLDER / BUNDLE_VERSION;
}

fs::path temp_work_dir(std::string_view name) {
  return platform::temp_directory() /
         ("kobrethun-setup-" + std::string(name) + "-" + std::to_string(platform::process_id()));
}

EngineResult<void> make_private_work_dir(const fs::path& dir) {
  return private_directory("the work directory", dir, platform::ExistingDirectory::MustBePrivate);
}

EngineResult<void> make_private_state_root() {
  const fs::path root = state_root();
  if (auto made =
          private_directory("the state directory", root, platform::ExistingDirectory::MakePrivate);
      !made)
    return made;
  // Entries planted before the root was closed stay there: every folder the install writes into
  // must be a real one of ours. A missing one can only be made by this user now.
  for (const fs::path& dir :
       {root / WSL_FOLDER, distro_location_dir(), root / BUNDLE_FOLDER, extraction_dir()}) {
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found)
      continue;
    if (auto made =
            private_directory("the state directory", dir, platform::ExistingDirectory::MakePrivate);
        !made)
      return made;
  }
  // The records are written through a temporary name and a rename at the end of the install; a
  // folder at either name would let the whole install run and then fail. Anything else there is
  // removed or replaced as itself.
  for (const fs::path& record : {setup_json_path(), in_progress_record_path()}) {
    for (const fs::path& name : {record, record_temp_path(record)}) {
      std::error_code ec;
      const auto type = fs::symlink_status(name, ec).type();
      if (type == fs::file_type::directory) {
        return std::unexpected(EngineError::State{"the state file " + path_text(name) +
                                                  " is in the way as a folder; remove it and "
                                                  "try again"});
      }
      if (ec && type != fs::file_type::not_found) {
        return std::unexpected(EngineError::State{"the state file " + path_text(name) +
                                                  " cannot be examined: " + ec.message()});
      }
    }
  }
  return {};
}

void purge_state_dir() {
  purge_state_dir(platform::sleep_for);
}

void purge_state_dir(const SleepFunction& sleep) {
  const fs::path root = state_root();
  // A state root that is a link could point anywhere, and one of another user holds what is not
  // ours: emptying either is not ours to do. A file of that name is not a state root at all.
  if (!platform::is_own_directory(root))
    return;
  if (!equals_ascii_ci(path_text(root.filename()), STATE_ROOT_NAME))
    return;

  // A listing that breaks off on an error is opened again, so one bad entry does not keep the
  // rest; after the first pass, each pass must bring up a name not seen before or the purge moves
  // on.
  std::error_code ec;
  std::set<fs::path> seen;
  bool first_pass = true;
  bool list_again = true;
  while (list_again) {
    bool found_new = false;
    fs::directory_iterator it(root, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (!seen.insert(it->path()).second)
        continue;
      found_new = true;
      remove_entry(it->path(), sleep);
    }
    list_again = ec && (found_new || first_pass);
    first_pass = false;
  }
  // Only ever an empty directory: a file of this name is someone's data, not a stale state root.
  if (fs::is_directory(fs::symlink_status(root, ec)))
    fs::remove(root, ec);
}

}  // namespace kobrethun
