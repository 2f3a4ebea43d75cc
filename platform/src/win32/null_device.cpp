#include "platform/null_device.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>

namespace kobrethun::platform {
namespace {

std::mutex silence_mutex;
int silence_holders = 0;
int saved_stderr = -1;

}  // namespace

int open_null_device() {
  return ::_wopen(L"NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}

SilencedStderr::SilencedStderr() {
  const std::lock_guard lock(silence_mutex);
  if (silence_holders++ > 0)
    return;
  std::fflush(stderr);
  saved_stderr = ::_dup(2);
  if (saved_stderr < 0)
    return;
  const int null_fd = open_null_device();
  if (null_fd >= 0) {
    ::_dup2(null_fd, 2);
    ::_close(null_fd);
  }
}

SilencedStderr::~SilencedStderr() {
  const std::lock_guard lock(silence_mutex);
  if (--silence_holders > 0 || saved_stderr < 0)
    return;
  std::fflush(stderr);
  ::_dup2(saved_stderr, 2);
  ::_close(saved_stderr);
  saved_stderr = -1;
}

}  // namespace kobrethun::platform
