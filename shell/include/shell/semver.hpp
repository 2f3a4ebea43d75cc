#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kobrethun::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part, without the '-'
  std::string build;  // build metadata, without the '+'

  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Strict semantic-version syntax: no leading zeros, no 'v', non-empty dot-separated identifiers.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace kobrethun::shell
