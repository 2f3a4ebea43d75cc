/*
 * Feeds raw bytes to brotli_decode; the result is dropped, so only crashes count.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "shell/asset_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kobrethun::shell::brotli_decode(std::span<const std::uint8_t>(data, size));
  return 0;
}
