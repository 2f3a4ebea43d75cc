#pragma once

// Windows only. Free of <windows.h>, so that portable headers can hold a handle without
// bringing its macros to everyone who includes them; the close is in the platform library.

#include <cstdint>

#include "platform/unique_resource.hpp"

namespace kobrethun::platform::win32 {

// A kernel handle (a HANDLE is a void*); both null and INVALID_HANDLE_VALUE mean none, and a
// failed close sets GetLastError.
struct HandleTraits {
  using Value = void*;
  static constexpr void* NONE = nullptr;
  static bool is_open(void* h) {
    return h != nullptr && h != reinterpret_cast<void*>(std::intptr_t{-1});
  }
  // CloseHandle.
  static bool close(void* h);
};

using UniqueHandle = UniqueResource<HandleTraits>;

}  // namespace kobrethun::platform::win32
