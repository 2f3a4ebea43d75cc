#pragma once

namespace kobrethun::platform {

// A new C runtime descriptor open for writing on the null device, or -1. The caller owns it.
int open_null_device();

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
