#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kobrethun::platform::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; absent when the text holds an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view utf16);

inline std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

}  // namespace kobrethun::platform::win32
