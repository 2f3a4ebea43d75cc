#include "platform/unique_handle.hpp"

#include <windows.h>

namespace kobrethun::platform::win32 {

bool UniqueHandle::close_handle(void* h) {
  return ::CloseHandle(h) != FALSE;
}

}  // namespace kobrethun::platform::win32
