#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobrethun {

// --- UTF-8 repair

// Appends the code point as UTF-8 (U+FFFD for a surrogate or a value past U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Valid UTF-8 in, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path's full display form as UTF-8, each unconvertible character replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// --- white space

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without White_Space characters at either end. The text is UTF-8; an invalid
// sequence at an end is kept, since it is not white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Tokens of UTF-8 text between runs of White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view text);

// --- lines, case and numbers

// Lines cut at '\n' with one '\r' before it dropped; a last line without '\n' counts, an empty
// text after the last '\n' does not.
std::vector<std::string_view> split_lines(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b);

// One or more ASCII digits and nothing else, at most `max`; no sign, no white space.
std::optional<std::uint64_t> parse_u64(std::string_view digits, std::uint64_t max = UINT64_MAX);

}  // namespace kobrethun
