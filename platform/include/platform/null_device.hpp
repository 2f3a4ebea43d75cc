#pragma once

namespace kobrethun::platform {

// A new C runtime descriptor open for writing on the null device, or -1. The caller owns it.
int open_null_device();

}  // namespace kobrethun::platform
