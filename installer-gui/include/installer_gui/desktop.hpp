#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kobrethun::gui {

// The desktop program, when its own installer has put it below LOCALAPPDATA.
std::optional<std::filesystem::path> find_desktop_exe();

// Starts the desktop program and lets it go; answers its path, or the page's error text.
std::expected<std::string, std::string> open_desktop();

}  // namespace kobrethun::gui
