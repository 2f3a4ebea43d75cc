#include "platform/durable_file.hpp"

#include "errno_error.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kobrethun::platform {

namespace fs = std::filesystem;

namespace {

using posix::last_error;

// A failed close after writing may mean lost data, so it counts.
std::error_code close_fd(UniqueFd& fd) {
  return fd.close() ? std::error_code{} : last_error();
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
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd)
    return std::unexpected(last_error());
  auto written = write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0)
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
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (st.st_uid != ::geteuid())
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  std::string text;
  if (const std::error_code ec = read_all(fd.get(), text))
    return std::unexpected(ec);
  return text;
}

std::expected<void, std::error_code> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(last_error());
  // The rename lives in the directory's own blocks until those are flushed too.
  const fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return std::unexpected(last_error());
  const std::error_code synced = ::fsync(dir.get()) == 0 ? std::error_code{} : last_error();
  const std::error_code closed = close_fd(dir);
  if (synced)
    return std::unexpected(synced);
  if (closed)
    return std::unexpected(closed);
  return {};
}

std::expected<void, std::error_code> create_or_truncate_regular_file(const fs::path& path) {
  // Opened without truncation first: a FIFO or device must be refused before it is touched.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd)
    return std::unexpected(last_error());
  struct stat st {};
  std::error_code ec;
  if (::fstat(fd.get(), &st) != 0)
    ec = last_error();
  else if (!S_ISREG(st.st_mode))
    ec = std::make_error_code(std::errc::invalid_argument);
  else if (::ftruncate(fd.get(), 0) != 0)
    ec = last_error();
  const std::error_code closed = close_fd(fd);
  if (ec)
    return std::unexpected(ec);
  if (closed)
    return std::unexpected(closed);
  return {};
}

}  // namespace kobrethun::platform
