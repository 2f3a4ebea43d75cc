#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_installer/engine_error.hpp"

namespace kobrethun {

struct ChecksumEntry {
  std::string hash;  // 64 lower-case hexadecimal digits
  std::string name;
  friend bool operator==(const ChecksumEntry&, const ChecksumEntry&) = default;
};

inline constexpr std::string_view IMAGE_FILE_NAME = "resolute-wsl-amd64.wsl";

// Exactly 64 hexadecimal digits, in either case: the form of a SHA-256 digest in a list.
bool is_hex_hash(std::string_view text);

// The bundle's strict list: "<64 hex digits>  <name>" per line. Invalid UTF-8 is replaced
// before parsing. Errors are EngineError::Verify.
EngineResult<std::vector<ChecksumEntry>> parse_sha256sums(std::string_view text);

// The image feed's looser list: the first line that names IMAGE_FILE_NAME (one or two spaces,
// optional asterisks) with a 64-digit hash gives that hash in lower case.
std::optional<std::string> find_image_checksum(const std::vector<std::string>& lines);

}  // namespace kobrethun
