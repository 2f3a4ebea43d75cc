#include "runtime_installer/path_text.hpp"

#include "runtime_installer/console_decode.hpp"

#include <cstddef>
#include <type_traits>

namespace kobrethun {

namespace {

// A template, so that only the branch of this platform's character type is compiled.
template <typename Char>
std::string native_text(const std::basic_string<Char>& native) {
  if constexpr (std::is_same_v<Char, char>) {
    return utf8_lossy(native);
  } else {
    // UTF-16 names, where an unpaired surrogate is the unconvertible case.
    std::string out;
    for (std::size_t i = 0; i < native.size(); ++i) {
      const auto u = static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(native[i]));
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < native.size()) {
        const auto low = static_cast<char32_t>(native[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      append_utf8(out, u);
    }
    return out;
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  return native_text(path.native());
}

}  // namespace kobrethun
