/*
 * Wraps the C runtime descriptor calls that open NUL for writing and that copy and replace
 * standard error, descriptor 2.
 */
#include "platform/null_device.hpp"

#include <fcntl.h>
#include <io.h>

#include "../common/stderr_redirect.hpp"

namespace kobrethun::platform {

UniqueFd open_null_device() {
  return UniqueFd(::_wopen(L"NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT));
}

UniqueFd duplicate_stderr() {
  return UniqueFd(::_dup(2));
}

void redirect_stderr(const UniqueFd& fd) {
  ::_dup2(fd.get(), 2);
}

}  // namespace kobrethun::platform
