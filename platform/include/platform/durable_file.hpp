#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kobrethun::platform {

// Creates `path` afresh, writes `bytes` and flushes them to the disk before returning (POSIX:
// fsync; Windows: FlushFileBuffers). A file or link already there is removed first, as itself;
// the new file is made without following a link (POSIX: O_EXCL and O_NOFOLLOW; Windows:
// CREATE_NEW and FILE_FLAG_OPEN_REPARSE_POINT), and on Windows owned by the current user.
std::expected<void, std::error_code> write_file_flushed(const std::filesystem::path& path,
                                                        std::string_view bytes);

// The whole content of `path` when it is a regular file owned by the current user; never read
// through a link (POSIX: O_NOFOLLOW and the owner uid; Windows: FILE_FLAG_OPEN_REPARSE_POINT and
// the owner SID).
std::expected<std::string, std::error_code> read_own_file(const std::filesystem::path& path);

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
