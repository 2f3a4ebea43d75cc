#include "platform/null_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace kobrethun::platform {
namespace {

std::mutex silence_mutex;
int silence_holders = 0;
int saved_stderr = -1;

}  // namespace

int open_null_device() {
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

SilencedStderr::SilencedStderr() {
  const std::lock_guard lock(silence_mutex);
  if (silence_holders++ > 0)
    return;
  std::fflush(stderr);
  saved_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_stderr < 0)
    return;
  const int null_fd = open_null_device();
  if (null_fd >= 0) {
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
  }
}

SilencedStderr::~SilencedStderr() {
  const std::lock_guard lock(silence_mutex);
  if (--silence_holders > 0 || saved_stderr < 0)
    return;
  std::fflush(stderr);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  saved_stderr = -1;
}

}  // namespace kobrethun::platform
