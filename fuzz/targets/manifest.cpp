/*
 * Parses arbitrary text as a manifest; an accepted manifest must list at least one file, and
 * reading its repo commit must not crash.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "runtime_installer/setup/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = kobrethun::parse_manifest(text);
  if (manifest) {
    FUZZ_CHECK(!manifest->files.empty());
    (void)kobrethun::manifest_repo_commit(*manifest);
  }
  return 0;
}
