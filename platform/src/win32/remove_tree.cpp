#include "platform/remove_tree.hpp"

#include <windows.h>

#include "wide.hpp"

namespace kobrethun::platform {

namespace fs = std::filesystem;
using win32::last_error;

namespace {

// A directory link (a junction or a directory symbolic link) is removed like a directory but
// never entered.
enum class Kind { Gone, Directory, DirectoryLink, Other };

bool is_gone(const std::error_code& ec) {
  if (ec.category() == std::system_category() &&
      (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND))
    return true;
  return ec == std::errc::no_such_file_or_directory;
}

// Read from the attributes, because libstdc++ follows reparse points here.
Kind kind_of(const fs::path& path, std::error_code& ec) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    ec = last_error();
    if (is_gone(ec))
      ec.clear();
    return Kind::Gone;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Kind::Other;
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Kind::DirectoryLink : Kind::Directory;
}

bool delete_file(const fs::path& path) {
  if (::DeleteFileW(path.c_str()))
    return true;
  // A read-only file (a tarball's mode without write permission becomes one) goes as it would
  // on POSIX, where the mode of a file does not stop its removal.
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    ::SetLastError(error);
    return false;
  }
  if (!::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}))
    return false;
  if (::DeleteFileW(path.c_str()))
    return true;
  const DWORD still = ::GetLastError();
  ::SetFileAttributesW(path.c_str(), attributes);  // left as it was found
  ::SetLastError(still);
  return false;
}

void remove_entry(const fs::path& path, Kind kind, std::error_code& ec) {
  const bool removed = kind == Kind::Other ? delete_file(path) : ::RemoveDirectoryW(path.c_str());
  if (!removed) {
    ec = last_error();
    if (is_gone(ec))
      ec.clear();  // another process removed it meanwhile
  }
}

}  // namespace

void remove_tree(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const Kind kind = kind_of(path, ec);
  if (ec || kind == Kind::Gone)
    return;
  if (kind == Kind::Directory) {
    fs::directory_iterator it(path, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      remove_tree(it->path(), ec);
      if (ec)
        return;
    }
    if (is_gone(ec))
      ec.clear();  // the directory itself went meanwhile
    if (ec)
      return;
  }
  remove_entry(path, kind, ec);
}

}  // namespace kobrethun::platform
