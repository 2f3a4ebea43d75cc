#include "runtime_installer/text_util.hpp"

#include <cstddef>
#include <cstdint>

namespace kobrethun {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_space_code_point(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Byte length of the white-space character at `at`, 0 when there is none. Every white-space
// character above U+007F is encoded in 2 or 3 bytes.
std::size_t space_at(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t c = b(at);
  if (c < 0x80)
    return is_space_code_point(c) ? 1 : 0;
  if (c >= 0xC2 && c <= 0xDF && at + 1 < s.size() && (b(at + 1) & 0xC0) == 0x80) {
    const char32_t cp = ((c & 0x1Fu) << 6) | (b(at + 1) & 0x3Fu);
    return is_space_code_point(cp) ? 2 : 0;
  }
  if (c >= 0xE1 && c <= 0xE3 && at + 2 < s.size() && (b(at + 1) & 0xC0) == 0x80 &&
      (b(at + 2) & 0xC0) == 0x80) {
    const char32_t cp = ((c & 0x0Fu) << 12) | ((b(at + 1) & 0x3Fu) << 6) | (b(at + 2) & 0x3Fu);
    return is_space_code_point(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends just before `end`, 0 when there is none.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len)
      return len;
  }
  return 0;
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

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0)
      break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = space_before(text, end);
    if (n == 0 || end - n < begin)
      break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_token = false;
  while (i < text.size()) {
    const std::size_t n = space_at(text, i);
    if (n > 0) {
      if (in_token)
        tokens.push_back(text.substr(start, i - start));
      in_token = false;
      i += n;
    } else {
      if (!in_token)
        start = i;
      in_token = true;
      ++i;
    }
  }
  if (in_token)
    tokens.push_back(text.substr(start));
  return tokens;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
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
