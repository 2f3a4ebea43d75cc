#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kobrethun::platform {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Closes on every path; a failed close after writing may mean lost data, so it counts.
std::error_code close_fd(int fd) {
  return ::close(fd) == 0 ? std::error_code{} : last_error();
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_flushed(const fs::path& path,
                                                        std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(last_error());
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0)
    written = std::unexpected(last_error());
  const std::error_code closed = close_fd(fd);
  if (!written)
    return written;
  if (closed)
    return std::unexpected(closed);
  return {};
}

std::expected<void, std::error_code> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(last_error());
  // The rename lives in the directory's own blocks until those are flushed too.
  const fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return std::unexpected(last_error());
  const std::error_code synced = ::fsync(dir) == 0 ? std::error_code{} : last_error();
  const std::error_code closed = close_fd(dir);
  if (synced)
    return std::unexpected(synced);
  if (closed)
    return std::unexpected(closed);
  return {};
}

std::expected<void, std::error_code> create_or_truncate_regular_file(const fs::path& path) {
  // Opened without truncation first: a FIFO or device must be refused before it is touched.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(last_error());
  struct stat st {};
  std::error_code ec;
  if (::fstat(fd, &st) != 0)
    ec = last_error();
  else if (!S_ISREG(st.st_mode))
    ec = std::make_error_code(std::errc::invalid_argument);
  else if (::ftruncate(fd, 0) != 0)
    ec = last_error();
  const std::error_code closed = close_fd(fd);
  if (ec)
    return std::unexpected(ec);
  if (closed)
    return std::unexpected(closed);
  return {};
}

}  // namespace kobrethun::platform
