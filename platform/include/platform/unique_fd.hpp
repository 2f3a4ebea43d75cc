#pragma once

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "platform/unique_resource.hpp"

namespace kobrethun::platform {

// A file descriptor (on Windows, one of the C runtime's); a failed close sets errno.
struct FdTraits {
  using Value = int;
  static constexpr int NONE = -1;
  static bool is_open(int fd) { return fd >= 0; }
  static bool close(int fd) {
#ifdef _WIN32
    return ::_close(fd) == 0;
#else
    return ::close(fd) == 0;
#endif
  }
};

using UniqueFd = UniqueResource<FdTraits>;

}  // namespace kobrethun::platform
