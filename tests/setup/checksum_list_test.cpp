/*
 * Table-driven checks of the two checksum-list readers. parse_sha256sums turns SHA256SUMS text
 * into ordered (hash, name) entries or a line-numbered error. find_image_checksum picks the hash
 * for one image name out of feed lines. Each case carries a name that labels its test, and PrintTo
 * shows that name when a case fails.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime_installer/setup/checksum_list.hpp"
#include "verify_fixtures.hpp"

namespace kobrethun {
namespace {

// Sixty-four hex digits, the only hash length accepted. H_UPPER has the same digits in upper case,
// and both readers give them back in lower case.
const std::string H = "5a2d9314bf6777b51dd9841285034ec6ae5cbab553292b8b9d6b5837487009f1";
const std::string H_UPPER = "5A2D9314BF6777B51DD9841285034EC6AE5CBAB553292B8B9D6B5837487009F1";

struct ListCase {
  std::string name;
  std::string text;
  std::vector<ChecksumEntry> entries;  // expected on success
  // An empty error means the case expects success and compares entries.
  std::string error;                   // expected Verify text, empty on success
};

void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.name;
}

class Sha256Sums : public ::testing::TestWithParam<ListCase> {};

TEST_P(Sha256Sums, Parses) {
  // Whole entry vectors are compared, so order and duplicates both matter.
  const auto result = parse_sha256sums(GetParam().text);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(result) << testing::verify_text(result.error());
    EXPECT_EQ(*result, GetParam().entries);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(testing::verify_text(result.error()), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sha256Sums,
    ::testing::Values(
        ListCase{"CrlfAndBlankFirstLine", "\r\n" + H + "  a.tar.gz\r\n", {{H, "a.tar.gz"}}, ""},
        ListCase{"ErrorLineCountsBlankLines",
                 "\n" + H + "  a\n\n" + H + " b\n",
                 {},
                 "SHA256SUMS line 4 is malformed"},
        ListCase{"NoFinalLineFeed", H + "  a\n" + H + "  b", {{H, "a"}, {H, "b"}}, ""},
        ListCase{"OnlyOneCrDropped", H + "  a\r\r\n", {{H, "a"}}, ""},
        ListCase{"WhitespaceOnlyLinesSkipped", " \t\n" + H + "  a\n\xC2\xA0\n", {{H, "a"}}, ""},
        ListCase{"SingleSpace", H + " a\n", {}, "SHA256SUMS line 1 is malformed"},
        ListCase{"AsteriskAfterOneSpace", H + " *a\n", {}, "SHA256SUMS line 1 is malformed"},
        ListCase{"ThreeSpaces", H + "   a\n", {{H, "a"}}, ""},
        ListCase{"UpperCaseStoredLower", H_UPPER + "  a\n", {{H, "a"}}, ""},
        ListCase{"Hash63", H.substr(1) + "  a\n", {}, "SHA256SUMS line 1 has an invalid hash"},
        ListCase{"Hash65", H + "0  a\n", {}, "SHA256SUMS line 1 has an invalid hash"},
        ListCase{"LeadingSpace", " " + H + "  a\n", {}, "SHA256SUMS line 1 has an invalid hash"},
        ListCase{"NonHexDigit",
                 "g" + H.substr(1) + "  a\n",
                 {},
                 "SHA256SUMS line 1 has an invalid hash"},
        ListCase{
            "NothingAfterSpaces", H + "  \n", {}, "SHA256SUMS line 1 has an invalid file name"},
        ListCase{"NulInName",
                 H + "  a" + std::string(1, '\0') + "b\n",
                 {},
                 "SHA256SUMS line 1 has an invalid file name"},
        ListCase{"BlanksOnlyGiveEmptyName", H + "   \t\n", {{H, ""}}, ""},
        ListCase{"UnicodeSpaceTrimmedFromName",
                 H + "  \xE3\x80\x80"
                     "a b\xE2\x80\xA9\n",
                 {{H, "a b"}},
                 ""},
        ListCase{"InvalidUtf8Replaced", H + "  a\xFF\n", {{H, "a\xEF\xBF\xBD"}}, ""},
        ListCase{"DuplicateNamesKeptInOrder",
                 H + "  b\n" + H_UPPER + "  a\n" + H + "  b\n",
                 {{H, "b"}, {H, "a"}, {H, "b"}},
                 ""},
        ListCase{"Empty", "", {}, "SHA256SUMS is empty"},
        ListCase{"BlankLinesOnly", "\n \r\n\t\n", {}, "SHA256SUMS is empty"}),
    [](const ::testing::TestParamInfo<ListCase>& param_info) { return param_info.param.name; });

// The lines of a feed and the hash expected from them, or nullopt when no line names the image.
struct FeedCase {
  std::string name;
  std::vector<std::string> lines;
  std::optional<std::string> hash;
};

void PrintTo(const FeedCase& c, std::ostream* os) {
  *os << c.name;
}

class ImageChecksum : public ::testing::TestWithParam<FeedCase> {};

TEST_P(ImageChecksum, FindsTheImageLine) {
  EXPECT_EQ(find_image_checksum(GetParam().lines), GetParam().hash);
}

// find_image_checksum takes no name, so IMAGE is the file name the cases expect it to look for.
// OTHER is H with its first digit changed, which shows which line matched.
const std::string IMAGE = "resolute-wsl-amd64.wsl";
const std::string OTHER = "b" + H.substr(1);

// A single space, optionally followed by asterisks, separates the hash from the name. A trailing
// CR is dropped and upper-case hashes come back lower. Short hashes are skipped, the first full
// match wins, and the name must be exactly IMAGE.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageChecksum,
    ::testing::Values(
        FeedCase{"OneSpaceAsterisk", {H + " *" + IMAGE}, H},
        FeedCase{"TwoSpaces", {H + "  " + IMAGE}, H},
        FeedCase{"SeveralAsterisks", {H + " ***" + IMAGE}, H},
        FeedCase{"CarriageReturnAndUpperCase", {H_UPPER + " *" + IMAGE + "\r"}, H},
        FeedCase{"FirstMatchWins",
                 {"", "# comment", H + " *other.iso", H + "  " + IMAGE, OTHER + "  " + IMAGE},
                 H},
        FeedCase{"ShortHashPassedOver", {H.substr(1) + "  " + IMAGE, OTHER + " " + IMAGE}, OTHER},
        FeedCase{"NameMustMatchExactly",
                 {H + "  " + IMAGE + ".zsync", H + "  ./" + IMAGE},
                 std::nullopt},
        FeedCase{"NoSpaceAtAll", {H + IMAGE}, std::nullopt}, FeedCase{"Nothing", {}, std::nullopt}),
    [](const ::testing::TestParamInfo<FeedCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace kobrethun
