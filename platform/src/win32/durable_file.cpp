#include "platform/durable_file.hpp"

#include "ownership.hpp"
#include "platform/unique_handle.hpp"
#include "wide.hpp"

namespace kobrethun::platform {

namespace fs = std::filesystem;
using win32::last_error;
using win32::UniqueHandle;

namespace {

// Closes on every path; a failed close after writing may mean lost data, so it counts, after
// the first error of the work itself.
std::expected<void, std::error_code> close_after(UniqueHandle& h, std::error_code ec) {
  const bool closed = h.close();
  if (!ec && !closed)
    ec = last_error();
  if (ec)
    return std::unexpected(ec);
  return {};
}

// Refuses what is not a file on the disk: a device, a directory, a link that stands in for one.
std::error_code plain_file_check(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK)
    return std::make_error_code(std::errc::invalid_argument);
  if (!::GetFileInformationByHandle(file, &info))
    return last_error();
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return std::make_error_code(std::errc::invalid_argument);
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_flushed(const fs::path& path,
                                                        std::string_view bytes) {
  // The user as owner, as on the private directories (an elevated token would make the
  // Administrators group the owner); the access rights come from the folder.
  auto user = win32::current_user_sid();
  if (!user)
    return std::unexpected(user.error());
  const auto descriptor = win32::user_descriptor(user->data(), L"O:{sid}");
  if (!descriptor)
    return std::unexpected(descriptor.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor->get(), FALSE};
  // Whatever name was left there, perhaps a link someone planted, goes as itself; what cannot
  // go (a directory, a junction) makes the creation fail.
  ::DeleteFileW(path.c_str());
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file)
    return std::unexpected(last_error());
  std::error_code ec;
  while (!bytes.empty() && !ec) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file.get(), bytes.data(), want, &n, nullptr))
      ec = last_error();
    bytes.remove_prefix(n);
  }
  if (!ec && !::FlushFileBuffers(file.get()))
    ec = last_error();
  return close_after(file, ec);
}

std::expected<std::string, std::error_code> read_own_file(const fs::path& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file)
    return std::unexpected(last_error());
  if (const std::error_code ec = plain_file_check(file.get()))
    return std::unexpected(ec);
  auto user = win32::current_user_sid();
  if (!user)
    return std::unexpected(user.error());
  const auto owned = win32::owned_by(file.get(), user->data());
  if (!owned)
    return std::unexpected(owned.error());
  if (!*owned)
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
      return std::unexpected(last_error());
    if (n == 0)
      return text;
    text.append(buffer, n);
  }
}

std::expected<void, std::error_code> replace_file(const fs::path& from, const fs::path& to) {
  // Write-through: the call returns once the new name is on the disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> create_or_truncate_regular_file(const fs::path& path) {
  // Opened without truncation and without following a reparse point: what is there is looked at
  // before it is changed.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file)
    return std::unexpected(last_error());
  std::error_code ec = plain_file_check(file.get());
  if (LARGE_INTEGER zero{}; !ec && (!::SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN) ||
                                    !::SetEndOfFile(file.get())))
    ec = last_error();
  return close_after(file, ec);
}

}  // namespace kobrethun::platform
