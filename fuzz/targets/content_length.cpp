#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "check.hpp"
#include "http/header_tracker.hpp"

namespace {

// The header's rule read digit by digit, apart from the parser's own reading: an optional '+',
// then one or more ASCII digits whose value fits in 64 bits, and nothing else.
std::optional<std::uint64_t> expected_length(std::string_view value) {
  if (value.starts_with('+'))
    value.remove_prefix(1);
  if (value.empty())
    return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (max - digit) / 10)
      return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(kobrethun::http::parse_content_length(value) == expected_length(value));
  return 0;
}
