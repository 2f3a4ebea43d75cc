#pragma once

#include <string_view>

namespace kobrethun {

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without White_Space characters at either end. The text is UTF-8; an invalid
// sequence at an end is kept, since it is not white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

}  // namespace kobrethun
