#pragma once

#include <filesystem>
#include <string>

#include "runtime_installer/engine_config.hpp"
#include "runtime_installer/engine_error.hpp"

namespace kobrethun::testing {

// The development release key as the build ships it.
EngineConfig release_config();

std::string fixture_text(const std::filesystem::path& relative_to_source);

// A fresh, empty directory below the system temporary directory, removed by the destructor.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

void write_file(const std::filesystem::path& path, std::string_view content);

// The text of a Verify error, or a note saying what came instead.
std::string verify_text(const EngineError& error);

}  // namespace kobrethun::testing
