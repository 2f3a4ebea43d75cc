/*
 * Checks parse_manifest on manifest.json text. It covers which documents are accepted, the commit
 * manifest_repo_commit then reports, and the exact error text, with line and column, for those
 * refused. A manifest is either a JSON object with named fields or an array giving the fields by
 * position. Unknown keys are passed over and null stands for an absent optional. Duplicate keys,
 * wrong types and wrong array lengths are refused. An empty file list has its own message, and a
 * full manifest keeps every field.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "runtime_installer/setup/manifest.hpp"
#include "verify_fixtures.hpp"

namespace kobrethun {
namespace {

// One file record with both required fields. "ab" is not a real digest, and parsing does not check
// it.
const std::string FILES = R"("files": [{"file": "kobrethun-1.3.5.tar.gz", "sha256": "ab"}])";
// The same record in array form: file and sha256, then three optional positions.
const std::string FILE_ARRAY = R"([["kobrethun-1.3.5.tar.gz", "ab", null, null, null]])";

// Wraps object members in braces. with_version also puts a version member first.
std::string with(const std::string& members) {
  return "{" + members + "}";
}
std::string with_version(const std::string& members) {
  return with(R"("version": "1.3.5", )" + members);
}

struct Accepted {
  std::string name;
  std::string text;
  // What manifest_repo_commit should report: the commit when repo is present, or "unknown" when
  // repo is absent or null.
  std::string repo_commit;
};

void PrintTo(const Accepted& c, std::ostream* os) {
  *os << c.name;
}

class ManifestAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ManifestAccepts, AndGivesTheRepoCommit) {
  const auto manifest = parse_manifest(GetParam().text);
  ASSERT_TRUE(manifest) << testing::verify_text(manifest.error());
  EXPECT_EQ(manifest_repo_commit(*manifest), GetParam().repo_commit);
  ASSERT_FALSE(manifest->files.empty());
  EXPECT_EQ(manifest->files[0].file, "kobrethun-1.3.5.tar.gz");
  EXPECT_EQ(manifest->files[0].sha256, "ab");
}

// EmptyCommitKept shows that an empty commit is reported as is, not as "unknown". ArrayForms gives
// the six manifest fields by position with repo as [url, commit], so its commit is "abc".
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestAccepts,
    ::testing::Values(
        Accepted{"Minimal", with_version(FILES), "unknown"},
        Accepted{"RepoNull", with_version(R"("repo": null, )" + FILES), "unknown"},
        Accepted{"RepoWithoutUrl", with_version(R"("repo": {"commit": "c0ffee"}, )" + FILES),
                 "c0ffee"},
        Accepted{"EmptyCommitKept",
                 with_version(R"("repo": {"url": null, "commit": ""}, )" + FILES), ""},
        Accepted{"NullsForOptionals",
                 with_version(R"("name": null, "generated": null, "verifiedBaseline": null, )"
                              R"("files": [{"file": "kobrethun-1.3.5.tar.gz", "sha256": "ab", )"
                              R"("sizeBytes": null, "role": null, "image": null}])"),
                 "unknown"},
        Accepted{
            "UnknownKeysAtEveryLevel",
            with_version(
                R"("notes": {"a": [1, -2.5e3, true, {"b": null}]}, )"
                R"("repo": {"commit": "c", "branch": "main"}, )"
                R"("files": [{"file": "kobrethun-1.3.5.tar.gz", "extra": [], "sha256": "ab"}])"),
            "c"},
        Accepted{"AnyVersion", with(R"("version": "", )" + FILES), "unknown"},
        Accepted{"VerifiedBaselineAnyValue",
                 with_version(R"("verifiedBaseline": [1, {"x": "y"}], )" + FILES), "unknown"},
        Accepted{
            "ArrayForms",
            R"(["kobrethun-runtime", "1.3.5", null, ["https://example.invalid", "abc"], {"k": 1}, )" +
                FILE_ARRAY + "]",
            "abc"}),
    [](const ::testing::TestParamInfo<Accepted>& param_info) { return param_info.param.name; });

struct Refused {
  std::string name;
  std::string text;
  std::string reason;  // the reader's words, before " at line L column C"
};

void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.name;
}

class ManifestRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ManifestRefuses, AsNotValidJsonWithReasonAndPlace) {
  const auto manifest = parse_manifest(GetParam().text);
  ASSERT_FALSE(manifest);
  const std::string text = testing::verify_text(manifest.error());
  const std::string prefix = "manifest.json is not valid JSON: " + GetParam().reason + " at line ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  // Only the reason is fixed per case. The place must follow it at the very end, with a line of at
  // least 1.
  EXPECT_TRUE(std::regex_search(text, std::regex(" at line [1-9][0-9]* column [0-9]+$"))) << text;
}

// With {} both required fields are missing, and version is the one named. A file array one element
// too long is refused as trailing characters rather than by its length.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestRefuses,
    ::testing::Values(
        Refused{"MissingVersionReportedFirst", "{}", "missing field `version`"},
        Refused{"MissingFiles", with(R"("version": "1")"), "missing field `files`"},
        Refused{"RepoWithoutCommit", with_version(R"("repo": {"url": "u"}, )" + FILES),
                "missing field `commit`"},
        Refused{"FileWithoutSha", with_version(R"("files": [{"file": "a"}])"),
                "missing field `sha256`"},
        Refused{"FilesNull", with_version(R"("files": null)"),
                "invalid type: null, expected a sequence"},
        Refused{"VersionNull", with(R"("version": null, )" + FILES),
                "invalid type: null, expected a string"},
        Refused{"VersionNumber", with(R"("version": 135, )" + FILES),
                "invalid type: integer `135`, expected a string"},
        Refused{"DuplicateOptionalKey", with_version(R"("name": "a", "name": "b", )" + FILES),
                "duplicate field `name`"},
        Refused{"DuplicateInFile",
                with_version(R"("files": [{"file": "a", "sha256": "b", "sha256": "b"}])"),
                "duplicate field `sha256`"},
        Refused{"TopLevelString", R"("manifest")",
                "invalid type: string \"manifest\", expected struct BundleManifest"},
        Refused{"RepoWrongType", with_version(R"("repo": 5, )" + FILES),
                "invalid type: integer `5`, expected struct ManifestRepo"},
        Refused{"FileWrongType", with_version(R"("files": [true])"),
                "invalid type: boolean `true`, expected struct ManifestFile"},
        Refused{"ShortManifestArray", R"(["n", "1.3.5", null, null, null])",
                "invalid length 5, expected struct BundleManifest with 6 elements"},
        Refused{"ShortRepoArray", with_version(R"("repo": ["u"], )" + FILES),
                "invalid length 1, expected struct ManifestRepo with 2 elements"},
        Refused{"ShortFileArray", with_version(R"("files": [["a", "b", null, null]])"),
                "invalid length 4, expected struct ManifestFile with 5 elements"},
        Refused{"LongFileArray", with_version(R"("files": [["a", "b", null, null, null, null]])"),
                "trailing characters"}),
    [](const ::testing::TestParamInfo<Refused>& param_info) { return param_info.param.name; });

TEST(Manifest, ReportsWhereTheProblemIs) {
  const auto manifest = parse_manifest("{\n  \"version\": 135,\n" + FILES + "}");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(testing::verify_text(manifest.error()),
            "manifest.json is not valid JSON: invalid type: integer `135`, expected a string at "
            "line 2 column 14");
}

// The object form and the array form, where files is the sixth element, are refused with the same
// message.
TEST(Manifest, AnEmptyFileListIsItsOwnError) {
  for (const std::string& text :
       {with_version(R"("files": [])"), std::string(R"(["n", "1", null, null, null, []])")}) {
    const auto manifest = parse_manifest(text);
    ASSERT_FALSE(manifest) << text;
    EXPECT_EQ(testing::verify_text(manifest.error()), "manifest.json lists no files");
  }
}

TEST(Manifest, KeepsEveryFieldItReads) {
  const auto manifest = parse_manifest(
      R"({"name": "rt", "version": "1.3.5", "generated": "2026", "repo": {"url": "u", "commit": "c"},)"
      R"( "verifiedBaseline": {"a": [1]}, "files": [{"file": "f", "sha256": "s", "sizeBytes": 7,)"
      R"( "role": "runtime", "image": "i"}]})");
  ASSERT_TRUE(manifest) << testing::verify_text(manifest.error());
  // verified_baseline holds the value's JSON text as written, and size_bytes holds the number. The
  // designated initializers must follow the fields' declared order.
  const BundleManifest expected{
      .name = "rt",
      .version = "1.3.5",
      .generated = "2026",
      .repo = ManifestRepo{.url = "u", .commit = "c"},
      .verified_baseline = R"({"a": [1]})",
      .files = {ManifestFile{
          .file = "f", .sha256 = "s", .size_bytes = 7, .role = "runtime", .image = "i"}},
  };
  EXPECT_EQ(*manifest, expected);
}

}  // namespace
}  // namespace kobrethun
