#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kobrethun {

// True when every byte pair is (non-zero, zero) over an even length of at least 4: how the
// Windows console tools write UTF-16LE text of Latin-1 characters.
bool looks_like_utf16le(std::span<const unsigned char> bytes);

// Captured console bytes as UTF-8 text: UTF-16LE when the bytes look so, else UTF-8 with one
// U+FFFD per maximal invalid subpart; zero bytes are kept.
std::string decode_console_output(std::span<const unsigned char> bytes);
std::string decode_console_output(std::string_view bytes);

// Appends the code point as UTF-8 (U+FFFD for a surrogate or a value past U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Valid UTF-8 in, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kobrethun
