#include "platform/remove_tree.hpp"

namespace kobrethun::platform {

void remove_tree(const std::filesystem::path& path, std::error_code& ec) {
  // libstdc++ walks the tree here with openat and O_NOFOLLOW, which no hand-made walk beats.
  // An entry that goes meanwhile ends that walk with ENOENT, leaving the rest behind: only a
  // `path` that is gone too counts as removed.
  std::filesystem::remove_all(path, ec);
  if (ec != std::errc::no_such_file_or_directory)
    return;
  std::error_code look;
  if (std::filesystem::symlink_status(path, look).type() == std::filesystem::file_type::not_found)
    ec.clear();
  else
    ec = std::make_error_code(std::errc::directory_not_empty);
}

}  // namespace kobrethun::platform
