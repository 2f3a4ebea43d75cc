/*
 * Checks that console decoding and lossy UTF-8 conversion give well-formed UTF-8 for any bytes,
 * judged by the separate checker in utf8.hpp.
 */
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.hpp"
#include "runtime_installer/wsl/console_decode.hpp"
#include "runtime_installer/text/text.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  const std::string text = kobrethun::decode_console_output(bytes);
  FUZZ_CHECK(is_well_formed_utf8(text));
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string lossy = kobrethun::utf8_lossy(raw);
  FUZZ_CHECK(is_well_formed_utf8(lossy));
  // Valid text passes unchanged; it is also what decoding gives unless the bytes look UTF-16.
  if (is_well_formed_utf8(raw)) {
    FUZZ_CHECK(lossy == raw);
    // Valid UTF-8 that also looks like UTF-16LE skips the equality check, since decoding may read
    // it the other way.
    if (!kobrethun::looks_like_utf16le(bytes))
      FUZZ_CHECK(text == raw);
  }
  return 0;
}
