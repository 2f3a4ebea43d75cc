/*
 * Parses checksum lists. parse_sha256sums reads the strict "hash, two spaces, name" format and
 * lowercases each hash. find_image_checksum looks loosely through lines for the hash of
 * IMAGE_FILE_NAME.
 */
#include "runtime_installer/setup/checksum_list.hpp"

#include <cstddef>

#include "runtime_installer/text/text.hpp"

namespace kobrethun {
namespace {

constexpr std::size_t HASH_DIGITS = 64;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

EngineError line_error(std::size_t line, std::string_view what) {
  return EngineError::Verify{"SHA256SUMS line " + std::to_string(line) + " " + std::string(what)};
}

}  // namespace

bool is_hex_hash(std::string_view text) {
  if (text.size() != HASH_DIGITS)
    return false;
  for (const char c : text) {
    if (!is_hex_digit(c))
      return false;
  }
  return true;
}

EngineResult<std::vector<ChecksumEntry>> parse_sha256sums(std::string_view raw) {
  // Bytes that are not valid UTF-8 are replaced rather than stopping the parse.
  const std::string text = utf8_lossy(raw);
  std::vector<ChecksumEntry> entries;
  // Blank lines are counted too, so a line number in an error matches the line in the file.
  std::size_t number = 0;
  for (const std::string_view line : split_lines(text)) {
    ++number;
    if (trim_white_space(line).empty())
      continue;
    const std::size_t gap = line.find("  ");
    if (gap == std::string_view::npos)
      return std::unexpected(line_error(number, "is malformed"));
    // The first double space must fall exactly after 64 characters. Example: a 63-digit hash puts
    // it at 63 and reports an invalid hash, not a malformed line.
    if (gap != HASH_DIGITS || !is_hex_hash(line.substr(0, HASH_DIGITS))) {
      return std::unexpected(line_error(number, "has an invalid hash"));
    }
    const std::string_view rest = line.substr(HASH_DIGITS + 2);
    if (rest.empty() || rest.find('\0') != std::string_view::npos) {
      return std::unexpected(line_error(number, "has an invalid file name"));
    }
    entries.push_back(
        {ascii_lower(line.substr(0, HASH_DIGITS)), std::string(trim_white_space(rest))});
  }
  if (entries.empty())
    return std::unexpected(EngineError::Verify{"SHA256SUMS is empty"});
  return entries;
}

std::optional<std::string> find_image_checksum(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // Splits at the first single space and drops any leading '*' from the name. Example: "<hash>
    // *name" gives the name "name". The first line with a matching name and a valid hash wins.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos)
      continue;
    const std::string_view hash = trim_white_space(std::string_view(line).substr(0, space));
    std::string_view name = trim_white_space(std::string_view(line).substr(space + 1));
    while (!name.empty() && name.front() == '*')
      name.remove_prefix(1);
    if (name == IMAGE_FILE_NAME && is_hex_hash(hash))
      return ascii_lower(hash);
  }
  return std::nullopt;
}

}  // namespace kobrethun
