/*
 * Checks the text helpers against fixed cases: splitting on whitespace, including some multibyte
 * separators, splitting lines, lowercasing only ASCII letters so 'Ä' passes through, and
 * parse_u64, which takes only bare decimal digits up to a given bound.
 */
#include "runtime_installer/text/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobrethun {
namespace {

TEST(TextUtil, SplitAndLines) {
  // As the expected list shows, the multibyte sequences between letters separate words, while a
  // truncated sequence and a lone stray byte stay as word bytes.
  EXPECT_EQ(split_white_space(" a\xC2\xA0\xC2\xA0"
                              "b\xE2\x80\x83"
                              "c\xE2\x80 \xFF"),
            (std::vector<std::string_view>{"a", "b", "c\xE2\x80", "\xFF"}));
  EXPECT_TRUE(split_white_space(" \t\r\n").empty());
  // A CR is dropped only before an LF, so the final lone CR stays in "c\r", and the empty line
  // between two LFs is kept.
  EXPECT_EQ(split_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
}

TEST(TextUtil, ParseU64TakesBareDigitsUpToItsBound) {
  const struct {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", UINT64_MAX, 0},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1x", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_u64(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace kobrethun
