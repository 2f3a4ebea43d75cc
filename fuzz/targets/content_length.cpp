#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "check.hpp"
#include "runtime_installer/flow/download.hpp"

// Held against the standard library's own reading of decimal digits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string_view digits = value;
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  std::optional<std::uint64_t> expected;
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (!digits.empty() && digits.front() != '-' && ec == std::errc{} &&
      end == digits.data() + digits.size())
    expected = number;
  FUZZ_CHECK(kobrethun::parse_content_length(value) == expected);
  return 0;
}
