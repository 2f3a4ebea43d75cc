/*
 * POSIX parts of silencing standard error; the saved copy takes the lowest descriptor from 3 up,
 * closed on exec, so spawned children never inherit it.
 */
#include "platform/null_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "../common/stderr_redirect.hpp"

namespace kobrethun::platform {

UniqueFd open_null_device() {
  return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

UniqueFd duplicate_stderr() {
  return UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
}

void redirect_stderr(const UniqueFd& fd) {
  ::dup2(fd.get(), STDERR_FILENO);
}

}  // namespace kobrethun::platform
