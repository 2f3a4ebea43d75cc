/*
 * Trims Unicode White_Space characters from either end of UTF-8 text, returning views and never
 * copying. white_space_prefix decodes at most one well-formed sequence of one to three bytes at
 * the front and returns its length when that code point is white space; white_space_suffix reuses
 * it on short tails. Bytes that are not well-formed UTF-8 count as non-white space, so trimming
 * stops at them.
 */
#include "runtime_installer/white_space.hpp"

#include <cstddef>
#include <cstdint>

namespace kobrethun {
namespace {

// Every White_Space character is one to three bytes long in UTF-8.
std::size_t white_space_prefix(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  if (text.empty()) return 0;
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return is_white_space(lead) ? 1 : 0;
  // Leads C0 and C1 are left out because they could only form overlong encodings; for example, C2
  // A0 decodes to U+00A0 and gives 2.
  if (lead >= 0xC2 && lead <= 0xDF && text.size() >= 2 && (byte(1) & 0xC0) == 0x80) {
    const char32_t cp = ((lead & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    return is_white_space(cp) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF && text.size() >= 3 && (byte(1) & 0xC0) == 0x80 &&
      (byte(2) & 0xC0) == 0x80) {
    const char32_t cp = ((lead & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    // The cp >= 0x800 test rejects overlong three-byte forms; for example, E3 80 80 decodes to
    // U+3000 and gives 3.
    return cp >= 0x800 && is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  // Shortest tail first. For "x" followed by E3 80 80, the one-byte tail 80 and the two-byte tail
  // 80 80 give 0, and the three-byte tail gives 3.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (white_space_prefix(tail) == length) return length;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 through U+200A, the run of space characters of different widths.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  while (const std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (const std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace kobrethun
