#pragma once

#include <string_view>

namespace kobrethun {

// Trimming of the characters with the Unicode White_Space property from UTF-8 text; malformed
// bytes never count as white space.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace kobrethun
