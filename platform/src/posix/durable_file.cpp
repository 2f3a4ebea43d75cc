#include "platform/durable_file.hpp"

#include "errno_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kobrethun::platform {

namespace fs = std::filesystem;

namespace {

using posix::last_error;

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

std::error_code read_all(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0)
      return {};
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return last_error();
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<void, std::error_code> write_file_flushed(const fs::path& path,
                                                        std::string_view bytes) {
  // Whatever name was left there, perhaps a link someone planted, goes; what cannot go (a
  // directory) makes the exclusive creation fail.
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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

std::expected<std::string, std::error_code> read_own_file(const fs::path& path) {
  // Non-blocking, so a FIFO of that name is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(last_error());
  struct stat st {};
  std::error_code ec;
  std::string text;
  if (::fstat(fd, &st) != 0)
    ec = last_error();
  else if (!S_ISREG(st.st_mode))
    ec = std::make_error_code(std::errc::invalid_argument);
  else if (st.st_uid != ::geteuid())
    ec = std::make_error_code(std::errc::operation_not_permitted);
  else
    ec = read_all(fd, text);
  ::close(fd);
  if (ec)
    return std::unexpected(ec);
  return text;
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
