/*
 * Tests decode_console_output, which turns raw console bytes into UTF-8. It reads the input as
 * UTF-16LE only when the length is even, at least four, and every pair is a non-NUL character up
 * to U+00FF. Any other input is treated as UTF-8, and each maximal invalid subpart becomes U+FFFD.
 * A random round checks that the result is always valid UTF-8, using utf8_lossy as the judge.
 */
#include "runtime_installer/wsl/console_decode.hpp"
#include "runtime_installer/text/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kobrethun {
namespace {

using namespace std::string_literals;

struct Case {
  const char* what;
  std::string bytes;
  std::string text;
};

// For example, "A\0B\0" passes and becomes "AB", while "\xFF\xFE" in front makes the pair test
// fail. Each of those two bytes is then invalid UTF-8 and becomes its own U+FFFD, and the NULs
// that follow stay.
TEST(DecodeConsoleOutput, ChoosesUtf16leOnlyForLatin1PairsOfAtLeastFourBytes) {
  const std::vector<Case> cases = {
      {"empty", ""s, ""s},
      {"two bytes are too short", "A\0"s, "A\0"s},
      {"four bytes of pairs", "A\0B\0"s, "AB"},
      {"odd length", "A\0B\0C"s, "A\0B\0C"s},
      {"latin-1 letter", "\xE9\0t\0\xE9\0"s, "\xC3\xA9t\xC3\xA9"},
      {"a NUL character fails the pair test", "A\0\0\0B\0"s, "A\0\0\0B\0"s},
      {"a byte-order mark fails the test",
       "\xFF\xFE"s
       "A\0B\0"s,
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A\0B\0"s},
      {"a character above U+00FF fails the test", "A\0\x3A\x04"s, "A\0:\x04"s},
      {"plain UTF-8", "caf\xC3\xA9 \xE2\x80\x94 ok\r\n"s, "caf\xC3\xA9 \xE2\x80\x94 ok\r\n"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_console_output(c.bytes), c.text) << c.what;
  }
}

// One prefix cut short counts as one subpart: E2 82 followed by 'z' gives a single U+FFFD. Bytes
// that can never begin a valid sequence are replaced one by one: C0 AF gives two, and ED A0 80
// gives three.
TEST(DecodeConsoleOutput, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"truncated three-byte sequence then ASCII", "\xE2\x82z", fffd + "z"},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + fffd},
      {"overlong two-byte", "\xC0\xAF", fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"invalid lead bytes", "\xFE\xFF", fffd + fffd},
      {"four-byte emoji kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Unicode's own example (table 3-8): 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64
      {"the standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_console_output(c.bytes), c.text) << c.what;
  }
}

// A string counts as valid when utf8_lossy gives it back unchanged.
bool valid_utf8(const std::string& s) {
  return utf8_lossy(s) == s;
}

TEST(DecodeConsoleOutput, AnyBytesDecodeToValidUtf8) {
  // The fixed seed repeats the same 5000 strings of 0 to 64 random bytes on every run, so a
  // failure can be reproduced.
  std::mt19937 gen(1234);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 64);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(static_cast<std::size_t>(len(gen)), '\0');
    for (auto& b : bytes)
      b = static_cast<char>(byte(gen));
    EXPECT_TRUE(valid_utf8(decode_console_output(bytes)));
  }
}

}  // namespace
}  // namespace kobrethun
