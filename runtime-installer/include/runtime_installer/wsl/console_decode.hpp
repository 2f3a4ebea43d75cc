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

}  // namespace kobrethun
