/*
 * Gives HandleTraits its close step for Win32 handles, using CloseHandle and reporting whether it
 * succeeded.
 */
#include "platform/unique_handle.hpp"

#include <windows.h>

namespace kobrethun::platform::win32 {

bool HandleTraits::close(void* h) {
  // CloseHandle returns a Win32 BOOL, so any non-zero value counts as success.
  return ::CloseHandle(h) != FALSE;
}

}  // namespace kobrethun::platform::win32
