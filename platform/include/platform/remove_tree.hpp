#pragma once

#include <filesystem>
#include <system_error>

namespace kobrethun::platform {

// Removes `path` and everything below it, like std::filesystem::remove_all, with differences
// that matter on Windows: a link or junction is removed as itself and never entered, a read-only
// file goes as it would on POSIX, and an entry that another process deletes while this runs
// counts as removed (libstdc++'s remove_all spins for ever on such an entry there; on POSIX it
// stops at one, and a `path` still there then reports directory_not_empty). Stops at the first
// entry that cannot be removed and reports why in `ec`; a `path` that does not exist is no error.
void remove_tree(const std::filesystem::path& path, std::error_code& ec);

}  // namespace kobrethun::platform
