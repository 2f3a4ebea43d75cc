/*
 * Parses arbitrary text as a SHA256SUMS list and checks that every returned entry's hash is a
 * 64-character lowercase hex digest.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "runtime_installer/setup/checksum_list.hpp"

namespace {

// Upper-case digits fail here, so any entry the parser returns must already be lowercase.
bool lower_hex_digest(std::string_view hash) {
  if (hash.size() != 64)
    return false;
  for (const char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto entries = kobrethun::parse_sha256sums(text)) {
    for (const auto& entry : *entries)
      FUZZ_CHECK(lower_hex_digest(entry.hash));
  }
  return 0;
}
