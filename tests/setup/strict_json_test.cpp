/*
 * Tests the strict JSON reader by reading one two-field record through read_sample. read_sample
 * builds a table of per-key lambdas bound to a single reader and runs read_object inside
 * read_document. An accepted document returns "" and fills the record. A refused one returns the
 * reader's message: a reason, then " at line L column C". The cases cover escaped keys, rules for
 * repeated keys, malformed syntax, the nesting limit and both ends of the unsigned 64-bit range.
 */
#include "setup/strict_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kobrethun {
namespace {

// A record of the shape the engine's records have: a required text, an optional number, and
// whatever unknown keys the document brings.
struct Sample {
  std::string name;
  // Starts empty; only the "size" lambda writes it, so a document without that key leaves it
  // unset.
  std::optional<std::uint64_t> size;
};

// The reader's message, or "" when it accepts the document.
std::string read_sample(
    std::string_view text,
    StrictJsonReader::UnknownKeys unknown = StrictJsonReader::UnknownKeys::MayRepeat,
    Sample* out = nullptr) {
  // Filled in place by the field lambdas and copied to out only once the whole document is
  // accepted, so a refused read leaves *out as it was.
  Sample sample;
  StrictJsonReader json(text);
  // Each entry holds a key, whether it is required, and a lambda that reads that key's value. The
  // lambdas capture json and sample by reference, so both must outlive the read_document call
  // below.
  const StrictJsonReader::Field fields[] = {
      {"name", true, [&] { return json.read_text(sample.name); }},
      {"size", false, [&] { return json.read_optional_u64(sample.size); }},
  };
  // Any refusal, inside the object or after it, ends the read here with the reader's message.
  if (!json.read_document([&] { return json.read_object(fields, unknown); }))
    return json.error();
  if (out != nullptr)
    *out = sample;
  return "";
}

// depth opening brackets followed by as many closing ones; depth 3 gives "[[[]]]".
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Supplies the required key, so each case below differs from a valid document in one respect only.
const std::string BODY = R"("name": "a")";

std::string with(const std::string& members) {
  return "{" + members + "}";
}

TEST(StrictJson, AcceptsEscapedKeysAndWhiteSpaceAround) {
  Sample sample;
  EXPECT_EQ(read_sample(R"({"n\u0061me": "x", "si\u007ae": 7})",
                        StrictJsonReader::UnknownKeys::MayRepeat, &sample),
            "");
  EXPECT_EQ(sample.name, "x");
  EXPECT_EQ(sample.size, 7u);
  // Space, carriage return, line feed and tab are accepted both before and after the top-level
  // value.
  EXPECT_EQ(read_sample(" \r\n\t" + with(BODY) + "\n \t\r\n"), "");
}

TEST(StrictJson, UnknownKeysMayRepeatOnlyWhenTheRecordSaysSo) {
  // An unknown key given twice around a valid body: accepted or refused depending only on the
  // UnknownKeys argument.
  const std::string twice = R"({"extra": 1, )" + BODY + R"(, "extra": 1})";
  EXPECT_EQ(read_sample(twice, StrictJsonReader::UnknownKeys::MayRepeat), "");
  EXPECT_TRUE(read_sample(twice, StrictJsonReader::UnknownKeys::Unique)
                  .starts_with("duplicate field `extra`"));
  // A known key may never repeat, even under MayRepeat. The escaped second spelling still counts
  // as a repeat.
  EXPECT_TRUE(
      read_sample(R"({"name": "a", "n\u0061me": "b"})").starts_with("duplicate field `name`"));
}

TEST(StrictJson, RefusesWithReasonAndPlace) {
  // what labels the failure output, text is the input, and reason is the expected start of the
  // message.
  const struct {
    const char* what;
    std::string text;
    std::string reason;  // before " at line L column C"
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + with(BODY), "expected value"},
      {"trailing text", with(BODY) + " x", "trailing characters"},
      {"a second value", with(BODY) + with(BODY), "trailing characters"},
      {"a comment", with(BODY) + " // done", "trailing characters"},
      {"malformed unknown value", with(R"("notes": [1, 2,], )" + BODY), "trailing comma"},
      {"trailing comma in an object", with(BODY + ","), "trailing comma"},
      {"unquoted key", with("name: 1"), "key must be a string"},
      {"bad literal", with(R"("notes": nul, )" + BODY), "expected ident"},
      {"leading zero", with(R"("notes": 01, )" + BODY), "invalid number"},
      {"invalid escape", with(R"("name": "\x")"), "invalid escape"},
      {"raw control character", with("\"name\": \"a\tb\""),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"lone surrogate", with(R"("name": "\ud800")"), "unexpected end of hex escape"},
      {"invalid UTF-8 in a string", with("\"name\": \"\xC3\""), "invalid unicode code point"},
      {"truncated before a value", R"({"name": )", "EOF while parsing a value"},
      {"truncated in a string", R"({"name": "ab)", "EOF while parsing a string"},
      {"empty", "", "EOF while parsing a value"},
      {"too deep", with(R"("notes": )" + nested_arrays(127) + ", " + BODY),
       "recursion limit exceeded"},
      {"u64 negative", with(BODY + R"(, "size": -1)"), "invalid value: integer `-1`, expected u64"},
      {"u64 fraction", with(BODY + R"(, "size": 1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {"u64 exponent", with(BODY + R"(, "size": 1e3)"),
       "invalid type: floating point `1e3`, expected u64"},
      {"u64 too big", with(BODY + R"(, "size": 18446744073709551616)"),
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {"u64 as a string", with(BODY + R"(, "size": "5")"),
       "invalid type: string \"5\", expected u64"},
  };
  // Each case goes through the default MayRepeat mode, so any refusal comes from the syntax or the
  // value, not from key rules.
  for (const auto& c : cases) {
    const std::string error = read_sample(c.text);
    EXPECT_TRUE(error.starts_with(c.reason + " at line ")) << c.what << ": " << error;
    // The pattern is anchored at the end, so the place must close the message; the line is at
    // least 1, while the column may be 0.
    EXPECT_TRUE(std::regex_search(error, std::regex(" at line [1-9][0-9]* column [0-9]+$")))
        << c.what << ": " << error;
  }
}

TEST(StrictJson, NestingUpToTheLimitIsAccepted) {
  // The top-level object is level 1, so 126 more levels are the most there may be.
  EXPECT_EQ(read_sample(with(R"("notes": )" + nested_arrays(126) + ", " + BODY)), "");
}

// 18446744073709551615 is 2^64 - 1. The "u64 too big" case, one higher, is refused as a
// floating-point value.
TEST(StrictJson, TheLargestU64IsRead) {
  Sample sample;
  EXPECT_EQ(read_sample(with(BODY + R"(, "size": 18446744073709551615)"),
                        StrictJsonReader::UnknownKeys::MayRepeat, &sample),
            "");
  EXPECT_EQ(sample.size, UINT64_MAX);
}

}  // namespace
}  // namespace kobrethun
