/*
 * Checks that parse_content_length accepts only a plain unsigned decimal that fits in 64 bits,
 * with at most one leading plus and any leading zeros. Empty, signed, spaced, hexadecimal, mixed
 * or overflowing text must give nullopt.
 */
#include "http/header_tracker.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kobrethun::http {
namespace {

TEST(ContentLength, OnlyPlainUnsigned64BitDecimal) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The value one past the maximum, 18446744073709551616, must be refused and must not wrap to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"600000", 600000},
      {"+600000", 600000},
      {"0000123", 123},
      {"18446744073709551615", max},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"6 00", std::nullopt},
      {" 600", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"1\t2", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parse_content_length(value), expected);
  }
}

}  // namespace
}  // namespace kobrethun::http
