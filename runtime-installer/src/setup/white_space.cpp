#include "runtime_installer/white_space.hpp"

#include <cstddef>
#include <cstdint>

namespace kobrethun {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence of a white space character at the front, 0 when there is none.
std::size_t white_space_at_front(std::string_view s) {
  if (s.empty())
    return 0;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80)
    return is_white_space(b0) ? 1 : 0;
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else {
    return 0;  // every White_Space character fits in three bytes
  }
  if (s.size() < len)
    return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return is_white_space(cp) ? len : 0;
}

std::size_t white_space_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (white_space_at_front(s.substr(s.size() - len)) == len)
      return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) {
  while (const std::size_t n = white_space_at_front(text))
    text.remove_prefix(n);
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (const std::size_t n = white_space_at_back(text))
    text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace kobrethun
