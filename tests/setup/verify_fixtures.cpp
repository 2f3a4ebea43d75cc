/*
 * Helpers shared by the verification tests: they read fixtures from the source tree, build an
 * engine configuration with the release key fixture, make per-test scratch directories, write
 * files and pull the detail text out of a Verify error.
 */
#include "verify_fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "platform/environment.hpp"

namespace kobrethun::testing {

std::string fixture_text(const std::filesystem::path& relative) {
  // Opened in binary mode so the bytes come back unchanged. A missing file only records a test
  // failure and yields an empty string.
  std::ifstream in(std::filesystem::path(KOBRETHUN_SOURCE_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

EngineConfig release_config() {
  EngineConfig config;
  config.release_public_key = fixture_text("installer-gui/config/release-public-key.asc");
  config.release_fingerprint = "08BDEEA9218F39D01860F5B1B94884BAF08C2717";
  return config;
}

ScratchDir::ScratchDir() {
  // The process id keeps concurrent test processes apart, and the shared counter keeps instances
  // within one process apart.
  static std::atomic<unsigned> counter{0};
  path = platform::temp_directory() /
         ("kobrethun-verify-test-" + std::to_string(platform::process_id()) + "-" +
          std::to_string(counter++));
  // Clears anything left at the same path by an earlier run before recreating it empty.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed ASSERT here returns only from this helper; the calling test keeps running.
  ASSERT_TRUE(out) << path;
}

std::string verify_text(const EngineError& error) {
  // Any other alternative of the error yields a marker text, so a comparison against an expected
  // Verify detail fails with a readable message.
  if (const auto* verify = std::get_if<EngineError::Verify>(&error.value))
    return verify->detail;
  return "<not a Verify error: " + engine_error_message(error) + ">";
}

}  // namespace kobrethun::testing
