#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kobrethun {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The same digest for a file's content, read through one fixed buffer so that memory stays flat
// whatever the file's size.
std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);

}  // namespace kobrethun
