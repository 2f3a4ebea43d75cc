/*
 * Splits the input into lines as the caller does and checks that any checksum found is 64
 * lowercase hex digits.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "runtime_installer/setup/checksum_list.hpp"

// The feed's list arrives as text lines; the caller splits at line feeds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // A trailing line feed adds no empty line, so "a\nb" and "a\nb\n" both give two lines, while
    // "a\n\nb" gives three with an empty middle one.
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
  }
  if (const auto hash = kobrethun::find_image_checksum(lines)) {
    FUZZ_CHECK(hash->size() == 64);
    for (const char c : *hash)
      FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  return 0;
}
