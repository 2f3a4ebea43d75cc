/*
 * Gives each test a private temporary directory, made fresh by the constructor and removed by the
 * destructor, plus helpers that write and read whole files in binary mode.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/remove_tree.hpp"

namespace kobrethun::testing {

// A fresh directory per test, removed afterwards.
class ScratchDir {
 public:
  // The pid and a process-wide counter keep names distinct across tests and concurrent test
  // processes; a leftover directory of the same name is removed first, with errors ignored.
  ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kobrethun-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::error_code ec;
    platform::remove_tree(path_, ec);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    platform::remove_tree(path_, ec);
  }
  // Copying is disabled so that exactly one object removes the directory.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates parent directories first; the stream's default open mode truncates an existing file.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kobrethun::testing
