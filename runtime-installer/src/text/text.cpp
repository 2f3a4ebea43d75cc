/*
 * UTF-8 text helpers used across the installer: encoding a code point, repairing bytes into valid
 * UTF-8 with U+FFFD, turning native path strings into UTF-8, trimming and splitting on Unicode
 * white space, splitting lines, ASCII case mapping and comparison, and bounded u64 parsing.
 * utf8_lossy and native_text feed path_text, and split_white_space builds on the same prefix
 * decoder the trims use. Functions that return string_view point into their input, so that input
 * must outlive the result.
 */
#include "runtime_installer/text/text.hpp"

#include <charconv>
#include <cstddef>
#include <type_traits>

namespace kobrethun {

// --- UTF-8 repair

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF cannot be encoded, so they are written as U+FFFD (EF BF
  // BD) and the output stays valid UTF-8.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Invalid input becomes U+FFFD, one replacement for each maximal subpart. For example, E2 82 41
// gives one U+FFFD followed by 'A', and F0 80 gives two, because 80 is below F0's lower bound and
// is then read again as a stray byte.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length and the allowed range of the first continuation byte (Unicode table 3-7); the
    // narrowed ranges exclude overlongs, surrogates and values past U+10FFFF.
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0)
        lo = 0xA0;
      if (lead == 0xED)
        hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0)
        lo = 0x90;
      if (lead == 0xF4)
        hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 through FF cannot start any sequence, so each one
      // costs one byte and one replacement.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // A maximal subpart ends at the first byte that cannot continue the sequence.
    std::size_t taken = 1;
    bool complete = true;
    for (std::size_t k = 0; k < need; ++k) {
      const std::size_t at = i + 1 + k;
      const std::uint8_t min = k == 0 ? lo : 0x80;
      const std::uint8_t max = k == 0 ? hi : 0xBF;
      if (at >= in.size() || byte(at) < min || byte(at) > max) {
        complete = false;
        break;
      }
      ++taken;
    }
    if (complete) {
      // A complete sequence is copied through as it stands.
      out.append(in.substr(i, taken));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Only the accepted bytes are consumed, so the byte that broke the sequence is read again as a
    // new lead.
    i += taken;
  }
  return out;
}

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
      // Passing through the unsigned type stops a signed character type from sign-extending units
      // at or above 0x8000.
      const auto u = static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(native[i]));
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < native.size()) {
        const auto low = static_cast<char32_t>(native[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      // An unpaired surrogate reaches append_utf8 unchanged, and append_utf8 writes U+FFFD for it.
      append_utf8(out, u);
    }
    return out;
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  return native_text(path.native());
}

// --- white space

namespace {

// Every White_Space character is one to three bytes long in UTF-8.
std::size_t white_space_prefix(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  if (text.empty())
    return 0;
  const std::uint8_t lead = byte(0);
  if (lead < 0x80)
    return is_white_space(lead) ? 1 : 0;
  if (lead >= 0xC2 && lead <= 0xDF && text.size() >= 2 && (byte(1) & 0xC0) == 0x80) {
    const char32_t cp = ((lead & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    return is_white_space(cp) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF && text.size() >= 3 && (byte(1) & 0xC0) == 0x80 &&
      (byte(2) & 0xC0) == 0x80) {
    const char32_t cp = ((lead & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    return cp >= 0x800 && is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (white_space_prefix(tail) == length)
      return length;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  while (const std::size_t n = white_space_prefix(text))
    text.remove_prefix(n);
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (const std::size_t n = white_space_suffix(text))
    text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  // Each token starts at a non-white byte and grows until a white-space character begins;
  // ill-formed bytes stay inside their token. For example, "a", U+00A0, "b" yields "a" and "b".
  for (text = trim_white_space_start(text); !text.empty(); text = trim_white_space_start(text)) {
    // A token ends where a white-space character starts.
    std::size_t end = 1;
    while (end < text.size() && white_space_prefix(text.substr(end)) == 0)
      ++end;
    tokens.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return tokens;
}

// --- lines, case and numbers

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    // A CR is removed only from lines that end in LF, so a last line without LF keeps its CR. A
    // final LF adds no empty line, "" yields no lines, and "a\n\nb" yields "a", "", "b".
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

namespace {

char lower(char c) {
  // Only A to Z change; bytes at or above 0x80 are left alone, so UTF-8 sequences pass through
  // intact.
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

// from_chars accepts digits only, with no sign, space or prefix, so "", "+1" and "-1" fail. stop
// != end rejects trailing text such as "12x", overflow fails, and values above `max` are refused.
// Leading zeros are accepted: "007" gives 7.
std::optional<std::uint64_t> parse_u64(std::string_view digits, std::uint64_t max) {
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (error != std::errc{} || stop != end || value > max)
    return std::nullopt;
  return value;
}

}  // namespace kobrethun
