/*
 * Byte-wise text helpers. Case mapping and case-insensitive comparison change only the ASCII
 * letters A–Z and a–z. The two splitters return views into the caller's text, so that text must
 * outlive the returned vectors.
 */
#include "runtime_installer/text_util.hpp"

#include "runtime_installer/white_space.hpp"

#include <cstddef>
#include <cstdint>

namespace kobrethun {

namespace {

// Bytes outside A–Z pass through unchanged, including the bytes of multi-byte characters; upper
// below mirrors this for a–z.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = upper(c);
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  for (text = trim_white_space_start(text); !text.empty(); text = trim_white_space_start(text)) {
    // A token ends where a white-space character starts.
    std::size_t end = 1;
    // The token grows while the rest still starts with a non-white-space character, that is, while
    // trimming the rest removes nothing; for "ab c" it stops at end 2 and gives "ab".
    while (end < text.size() &&
           trim_white_space_start(text.substr(end)).size() == text.size() - end)
      ++end;
    tokens.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return tokens;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Empty text yields no lines, and a final '\n' adds no empty line after it: "a\r\n\nb\n" gives
  // "a", "", "b". A '\r' is stripped only before a '\n'.
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos)
      break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace kobrethun
