#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kobrethun {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b);

// Tokens of UTF-8 text between runs of White_Space characters (see white_space.hpp).
std::vector<std::string_view> split_white_space(std::string_view text);

// Lines cut at '\n' with one '\r' before it dropped; a last line without '\n' counts, an empty
// text after the last '\n' does not.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace kobrethun
