/*
 * Turns a Windows path into its form under /mnt: the first character is taken as the drive and
 * lowered if it is an ASCII capital, the next one is skipped, backslashes become slashes and
 * leading slashes go, so C:\Users\x becomes /mnt/c/Users/x.
 */
#include "platform/distro_path.hpp"

#include <cstddef>
#include <cstdint>

namespace kobrethun::platform {

namespace {

// Bytes of the UTF-8 character that starts at the front; a stray byte counts as one character.
std::size_t char_length(std::string_view s) {
  const auto lead = static_cast<std::uint8_t>(s.front());
  std::size_t len = 1;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
  }
  return len <= s.size() ? len : 1;
}

}  // namespace

std::string wsl_path(std::string_view path) {
  std::string drive = "c";
  // An empty path keeps drive c and yields /mnt/c/.
  if (!path.empty()) {
    const std::size_t len = char_length(path);
    drive.assign(path.substr(0, len));
    if (len == 1 && drive[0] >= 'A' && drive[0] <= 'Z')
      drive[0] = static_cast<char>(drive[0] - 'A' + 'a');
    path.remove_prefix(len);
    if (!path.empty())
      path.remove_prefix(char_length(path));
  }
  std::string rest(path);
  for (char& c : rest) {
    if (c == '\\')
      c = '/';
  }
  const std::size_t first = rest.find_first_not_of('/');
  // When the rest is only slashes, npos makes the erase take all of it.
  rest.erase(0, first == std::string::npos ? rest.size() : first);
  return "/mnt/" + drive + "/" + rest;
}

}  // namespace kobrethun::platform
