#pragma once

#include "platform/unique_fd.hpp"

namespace kobrethun::platform {

// A new descriptor open for writing on the null device; none when it cannot be opened.
UniqueFd open_null_device();

// While one exists, the process's standard error goes to the null device. For libraries that
// write diagnostics there unasked (librnp's internal log ignores its handle's log setting).
// Nested and concurrent holders share one redirection, undone when the last one ends.
class SilencedStderr {
 public:
  SilencedStderr();
  ~SilencedStderr();
  SilencedStderr(const SilencedStderr&) = delete;
  SilencedStderr& operator=(const SilencedStderr&) = delete;
};

}  // namespace kobrethun::platform
