/*
 * Reads the process environment, keeping only values that are well-formed UTF-8, and gives the
 * process id, a temporary directory and sleeping.
 */
#include "platform/environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace kobrethun::platform {

namespace {

// For each lead byte it sets how many continuation bytes follow and the range allowed for the
// first, which rejects overlong forms, surrogates and anything past U+10FFFF; for example E0 80 80
// fails because its second byte is below A0.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0)
        lo = 0xA0;
      if (c == 0xED)
        hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0)
        lo = 0x90;
      if (c == 0xF4)
        hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails.
    if (i + extra >= s.size() && extra > 0)
      return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
        return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // A variable that is unset and one that is not UTF-8 both come back empty, so a caller cannot
  // tell them apart.
  if (value == nullptr || !valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> env_path(std::string_view name) {
  auto value = env_var(name);
  if (!value)
    return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

std::uint32_t process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::filesystem::path temp_directory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

void sleep_for(std::chrono::nanoseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace kobrethun::platform
