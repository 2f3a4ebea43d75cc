#pragma once

// Header-only, so that the stand-ins and the build's own generators, which link no library of
// the product, read files the same way.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kobrethun::platform {

// The whole content of `path`; nothing when it cannot be opened or read to its end.
inline std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  // Read through the stream, not its buffer: libstdc++'s file buffer throws on a failed read (a
  // directory, an I/O error), and only the stream turns that into its bad bit.
  std::string bytes;
  char chunk[16384];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad())
    return std::nullopt;
  return bytes;
}

}  // namespace kobrethun::platform
