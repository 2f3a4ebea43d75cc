/*
 * Turns captured console bytes into UTF-8. Output that looks like little-endian UTF-16 limited to
 * U+0001..U+00FF is widened unit by unit; anything else is repaired as UTF-8.
 */
#include "runtime_installer/wsl/console_decode.hpp"

#include "runtime_installer/text/text.hpp"

#include <cstddef>

namespace kobrethun {

bool looks_like_utf16le(std::span<const unsigned char> bytes) {
  // For example, "h\0i\0" passes. A single unit outside U+0001..U+00FF, an odd length or fewer
  // than four bytes sends the input down the UTF-8 path.
  if (bytes.size() < 4 || bytes.size() % 2 != 0)
    return false;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    if (bytes[i] == 0 || bytes[i + 1] != 0)
      return false;
  }
  return true;
}

std::string decode_console_output(std::span<const unsigned char> bytes) {
  if (!looks_like_utf16le(bytes)) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Every unit lies in U+0001..U+00FF here, so no surrogate can appear.
  std::string out;
  out.reserve(bytes.size());
  // Each unit's low byte is its code point, so 0xE9 becomes C3 A9.
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    append_utf8(out, bytes[i]);
  return out;
}

std::string decode_console_output(std::string_view bytes) {
  return decode_console_output(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace kobrethun
