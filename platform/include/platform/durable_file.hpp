#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kobrethun::platform {

// Creates or truncates `path`, writes `bytes` and flushes them to the disk before returning
// (POSIX: fsync; Windows: FlushFileBuffers).
std::expected<void, std::error_code> write_file_flushed(const std::filesystem::path& path,
                                                        std::string_view bytes);

// Moves `from` over `to`, replacing it, and makes the new name last through a power cut
// (POSIX: rename, then fsync of the directory; Windows: MoveFileExW with
// MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH).
std::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

// Creates `path` or truncates it, never through a link and never anything but a regular file
// (POSIX: O_NOFOLLOW; Windows: FILE_FLAG_OPEN_REPARSE_POINT and a check of the attributes).
std::expected<void, std::error_code> create_or_truncate_regular_file(
    const std::filesystem::path& path);

}  // namespace kobrethun::platform
