#pragma once

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <utility>

namespace kobrethun::platform {

// Owns a file descriptor (on Windows, one of the C runtime's): closed exactly once, when the
// owner ends, is reset, or is closed early.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

  void reset(int fd = -1) {
    if (const int old = std::exchange(fd_, fd); old >= 0 && old != fd)
      close_fd(old);
  }

  // For callers that must know whether the close worked (after writing, a failed close may mean
  // lost data): false with errno set when it failed, false too when nothing was open.
  bool close() { return *this && close_fd(release()) == 0; }

 private:
  static int close_fd(int fd) {
#ifdef _WIN32
    return ::_close(fd);
#else
    return ::close(fd);
#endif
  }

  int fd_ = -1;
};

}  // namespace kobrethun::platform
