/*
 * Checks that read_whole_file returns every byte of a readable file and std::nullopt whenever
 * opening or reading fails. The failing cases are a missing path, a directory, /proc/self/mem and
 * a file with no permissions. The files live under a temp directory named after this process's id.
 */
#include "platform/whole_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kobrethun::platform {
namespace {

namespace fs = std::filesystem;

TEST(WholeFile, AFailedReadGivesNothingAndAReadableFileItsBytes) {
  const fs::path base =
      fs::temp_directory_path() / ("kobrethun-whole-file-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "a-directory");
  // The NUL byte checks that reading does not stop at a zero byte, and the 40000 bytes around it
  // make the file longer than a short read.
  const std::string bytes = std::string(40000, 'x') + std::string(1, '\0') + "end";
  std::ofstream(base / "file", std::ios::binary) << bytes;

  EXPECT_EQ(read_whole_file(base / "file"), bytes);
  EXPECT_EQ(read_whole_file(base / "missing"), std::nullopt);
  EXPECT_EQ(read_whole_file(base / "a-directory"), std::nullopt) << "opens, then fails to read";
  // Opens, then every read at its start fails (nothing is mapped at address 0).
  EXPECT_EQ(read_whole_file("/proc/self/mem"), std::nullopt);
  // Root ignores permission bits, so chmod 0 only makes the file unreadable when the test runs as
  // another user.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((base / "file").c_str(), 0), 0);
    EXPECT_EQ(read_whole_file(base / "file"), std::nullopt);
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace kobrethun::platform
