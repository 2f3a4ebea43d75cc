#pragma once

#include <filesystem>
#include <string>

namespace kobrethun {

// A path's full display form as UTF-8, each unconvertible character replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace kobrethun
