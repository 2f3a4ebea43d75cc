/*
 * Parses text of the form major.minor.patch, optionally followed by -pre-release and +build
 * identifiers, into a SemVer, and formats a SemVer back into text. parse_semver cuts the build
 * part at the first '+' and then the pre-release part at the first '-' of what remains. It checks
 * each part with valid_identifiers, then splits the core at exactly two dots and converts each
 * piece with number. Every error message quotes the whole input text.
 */
#include "shell/semver.hpp"

#include <charconv>

namespace kobrethun::shell {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// Splits s at each dot and requires every piece to be non-empty and made only of ASCII letters,
// digits and '-'. With numeric_no_leading_zero, an all-digit piece longer than one character may
// not start with '0', so "rc.01" fails while "rc.0" and "01a" pass.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty())
    return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    // dot - start is the piece's length; npos takes the rest of s, so a trailing dot leaves an
    // empty last piece, which fails.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty())
      return false;
    for (char c : id) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok)
        return false;
    }
    if (numeric_no_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0')
      return false;
    if (dot == std::string_view::npos)
      return true;
    start = dot + 1;
  }
}

// Accepts only digits without a leading zero, though a lone "0" passes. from_chars reports out of
// range for values above 64 bits, such as "18446744073709551616".
std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view text) {
  std::uint64_t value = 0;
  if (!is_digits(part) || (part.size() > 1 && part[0] == '0'))
    return std::unexpected("invalid version number in \"" + std::string(text) + "\"");
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size())
    return std::unexpected("version number out of range in \"" + std::string(text) + "\"");
  return value;
}

}  // namespace

// pre and build are appended only when non-empty, so "1.2.3" round-trips without stray separators.
std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty())
    out += "-" + pre;
  if (!build.empty())
    out += "+" + build;
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is cut first so a '-' inside it is not taken as a pre-release. For
  // "1.0.0-rc+a-b", build is "a-b" and pre is "rc".
  if (auto plus = core.find('+'); plus != core.npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false))
      return std::unexpected("invalid build metadata in \"" + std::string(text) + "\"");
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != core.npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true))
      return std::unexpected("invalid pre-release in \"" + std::string(text) + "\"");
    core = core.substr(0, dash);
  }
  std::size_t d1 = core.find('.');
  std::size_t d2 = d1 == core.npos ? core.npos : core.find('.', d1 + 1);
  if (d1 == core.npos || d2 == core.npos || core.find('.', d2 + 1) != core.npos)
    return std::unexpected("expected major.minor.patch in \"" + std::string(text) + "\"");
  auto major = number(core.substr(0, d1), text);
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), text);
  auto patch = number(core.substr(d2 + 1), text);
  // All three pieces are converted first, and the first error is reported in the order major,
  // minor, patch.
  if (!major)
    return std::unexpected(major.error());
  if (!minor)
    return std::unexpected(minor.error());
  if (!patch)
    return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace kobrethun::shell
