#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "shell/semver.hpp"

// The syntax is strict, so an accepted text has one spelling: writing it back gives the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto version = kobrethun::shell::parse_semver(text);
  if (version) {
    FUZZ_CHECK(version->to_string() == text);
    FUZZ_CHECK(kobrethun::shell::parse_semver(version->to_string()) == version);
  }
  return 0;
}
