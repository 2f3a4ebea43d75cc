#pragma once

// Header-only, so that the stand-ins and the build's own generators, which link no library of
// the product, read files the same way.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace kobrethun::platform {

// The whole content of `path`; nothing when it cannot be opened or read to its end.
inline std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::nullopt;
  return bytes;
}

}  // namespace kobrethun::platform
