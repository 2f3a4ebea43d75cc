#include "platform/remove_tree.hpp"

namespace kobrethun::platform {

void remove_tree(const std::filesystem::path& path, std::error_code& ec) {
  // libstdc++ walks the tree here with openat and O_NOFOLLOW, which no hand-made walk beats;
  // an entry that goes meanwhile ends it with ENOENT, which counts as removed.
  std::filesystem::remove_all(path, ec);
  if (ec == std::errc::no_such_file_or_directory)
    ec.clear();
}

}  // namespace kobrethun::platform
