#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kobrethun::platform {

// Starts the program with no arguments, inherited standard handles and the current working
// directory, and lets it go: nobody waits for it and it outlives the caller. The error is the
// system's own text.
std::expected<void, std::string> start_detached(const std::filesystem::path& program);

}  // namespace kobrethun::platform
