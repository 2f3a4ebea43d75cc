#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kobrethun::platform {

// The variable's value as UTF-8; absent when unset or not valid Unicode.
std::optional<std::string> env_var(std::string_view name);

// The variable's value as a path, absent when unset or not valid Unicode. On Windows the value
// is read as UTF-16 and kept wide, so no code page stands between it and the file system.
std::optional<std::filesystem::path> env_path(std::string_view name);

std::uint32_t process_id();

// The system temporary directory (GetTempPath2W on Windows, else GetTempPathW).
std::filesystem::path temp_directory();

using MonotonicClock = std::chrono::steady_clock;

void sleep_for(std::chrono::nanoseconds duration);

}  // namespace kobrethun::platform
