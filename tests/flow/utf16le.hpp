#pragma once

#include <string>
#include <string_view>

namespace kobrethun {

// ASCII text as the Windows console tools write it into a pipe.
inline std::string utf16le(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

}  // namespace kobrethun
