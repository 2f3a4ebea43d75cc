#include "platform/durable_file.hpp"

#include "wide.hpp"

namespace kobrethun::platform {

namespace fs = std::filesystem;
using win32::last_error;
using win32::UniqueHandle;

namespace {

// Closes on every path; a failed close after writing may mean lost data, so it counts, after
// the first error of the work itself.
std::expected<void, std::error_code> close_after(UniqueHandle& h, std::error_code ec) {
  const bool closed = ::CloseHandle(h.release()) != FALSE;
  if (!ec && !closed)
    ec = last_error();
  if (ec)
    return std::unexpected(ec);
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_flushed(const fs::path& path,
                                                        std::string_view bytes) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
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
  if (!file.valid())
    return std::unexpected(last_error());
  std::error_code ec;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    ec = std::make_error_code(std::errc::invalid_argument);
  else if (!::GetFileInformationByHandle(file.get(), &info))
    ec = last_error();
  else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    ec = std::make_error_code(std::errc::invalid_argument);
  else if (LARGE_INTEGER zero{}; !::SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN) ||
                                 !::SetEndOfFile(file.get()))
    ec = last_error();
  return close_after(file, ec);
}

}  // namespace kobrethun::platform
