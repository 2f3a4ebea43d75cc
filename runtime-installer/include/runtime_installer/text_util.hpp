#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kobrethun {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b);

// Trimming and splitting at Unicode white space (U+0009..U+000D, U+0020, U+0085, U+00A0, the
// Zs spaces, U+2028, U+2029) in UTF-8 text; bytes that are not valid UTF-8 are never white space.
std::string_view trim_unicode(std::string_view text);
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Lines cut at '\n' with one '\r' before it dropped; a last line without '\n' counts, an empty
// text after the last '\n' does not.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace kobrethun
