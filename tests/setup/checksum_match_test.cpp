// The checksum list against the downloaded files and against the manifest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_installer/setup/bundle_verification.hpp"
#include "runtime_installer/setup/sha256.hpp"
#include "verify_fixtures.hpp"

namespace kobrethun {
namespace {

// The tarball name is matched exactly, so names that differ in case or by a trailing space do not
// count.
const std::string TARBALL = "kobrethun-1.3.5.tar.gz";

// Writes the tarball and SHA256SUMS with known bytes into a scratch directory and keeps their
// SHA-256 hex digests. Cases can then list the right hash or a wrong one.
class DownloadedFiles : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  std::string tar_hash;
  std::string sums_hash;

  void SetUp() override {
    testing::write_file(dir.path / TARBALL, "tarball bytes");
    testing::write_file(dir.path / "SHA256SUMS", "list bytes");
    tar_hash = sha256_hex("tarball bytes");
    sums_hash = sha256_hex("list bytes");
  }

  // Folds the result into one string, "ok" or the error text, so each expectation is a single
  // comparison.
  std::string check(const std::vector<ChecksumEntry>& entries) {
    const auto result = verify_downloaded_files(dir.path, entries);
    return result ? "ok" : testing::verify_text(result.error());
  }
};

TEST_F(DownloadedFiles, HashesTheBundleFilesTheListNames) {
  // Listed hashes are compared without regard to case.
  std::string upper = tar_hash;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check({{tar_hash, TARBALL}}), "ok");
  // SHA256SUMS may list itself, and its hash is checked like that of any other bundle file.
  EXPECT_EQ(check({{upper, TARBALL}, {sums_hash, "SHA256SUMS"}}), "ok");
  // Files outside the bundle's five are passed over, present or not.
  EXPECT_EQ(check({{sums_hash, "README"}, {tar_hash, TARBALL}, {tar_hash, "./" + TARBALL}}), "ok");
}

TEST_F(DownloadedFiles, RefusesWrongOrMissingFiles) {
  // The hash listed for the tarball is that of SHA256SUMS, so it does not match.
  EXPECT_EQ(check({{sums_hash, TARBALL}}), "SHA256 mismatch for " + TARBALL);
  // manifest.json is a bundle file but was never written, so listing it makes it missing.
  EXPECT_EQ(check({{tar_hash, TARBALL}, {tar_hash, "manifest.json"}}),
            "bundle file manifest.json is missing");
  // A name listed twice is hashed twice.
  EXPECT_EQ(check({{tar_hash, TARBALL}, {sums_hash, TARBALL}}), "SHA256 mismatch for " + TARBALL);
}

TEST_F(DownloadedFiles, RefusesAListThatLeavesTheTarballUnhashed) {
  const std::string unlisted = "bundle file " + TARBALL + " is missing from SHA256SUMS";
  // A list that names only SHA256SUMS leaves the tarball unhashed and is refused.
  EXPECT_EQ(check({{sums_hash, "SHA256SUMS"}}), unlisted);
  // Names that only look like it do not count.
  EXPECT_EQ(check({{tar_hash, "KOBRETHUN-1.3.5.TAR.GZ"}, {tar_hash, TARBALL + " "}}), unlisted);
}

struct CrossCase {
  std::string name;
  std::vector<ChecksumEntry> entries;
  // Expected outcome: "ok" or the whole error text.
  std::vector<std::pair<std::string, std::string>> files;  // manifest (file, sha256)
  std::string result;
};

void PrintTo(const CrossCase& c, std::ostream* os) {
  *os << c.name;
}

class CrossCheck : public ::testing::TestWithParam<CrossCase> {};

// Builds a manifest from the case's (file, sha256) pairs, kept in order.
TEST_P(CrossCheck, ComparesEntryForEntry) {
  BundleManifest manifest;
  manifest.version = "1.3.5";
  for (const auto& [file, sha] : GetParam().files) {
    ManifestFile record;
    record.file = file;
    record.sha256 = sha;
    manifest.files.push_back(record);
  }
  const auto result = cross_check_manifest(GetParam().entries, manifest);
  EXPECT_EQ(result ? "ok" : testing::verify_text(result.error()), GetParam().result);
}

// Hashes of the valid length, 64. A_UPPER differs from A only in case.
const std::string A = std::string(64, 'a');
const std::string B = std::string(64, 'b');
const std::string A_UPPER = std::string(64, 'A');

// Each manifest record takes the next unused list entry with its name. Manifest hashes must be 64
// hex digits, and case is ignored. A name the manifest holds twice needs two list entries. List
// entries that no record used are named in list order, empty names included, joined by ", ".
INSTANTIATE_TEST_SUITE_P(
    Table, CrossCheck,
    ::testing::Values(
        CrossCase{"Agree", {{A, TARBALL}, {B, "x"}}, {{"x", B}, {TARBALL, A}}, "ok"},
        CrossCase{"CaseOfHashIgnored", {{A, TARBALL}}, {{TARBALL, A_UPPER}}, "ok"},
        CrossCase{"ManifestHash63",
                  {{A, TARBALL}},
                  {{TARBALL, A.substr(1)}},
                  "manifest file " + TARBALL + " has an invalid hash"},
        CrossCase{"ManifestHashNotHex",
                  {{A, TARBALL}},
                  {{TARBALL, std::string(64, 'z')}},
                  "manifest file " + TARBALL + " has an invalid hash"},
        CrossCase{"HashDiffers",
                  {{A, TARBALL}},
                  {{TARBALL, B}},
                  "hash mismatch for " + TARBALL + " between SHA256SUMS and manifest.json"},
        CrossCase{"NameDiffers",
                  {{A, TARBALL}},
                  {{"kobrethun-1.3.5.tgz", A}},
                  "manifest file kobrethun-1.3.5.tgz is missing from SHA256SUMS"},
        CrossCase{"ListedTwiceInManifestOnce",
                  {{A, TARBALL}},
                  {{TARBALL, A}, {TARBALL, A}},
                  "manifest file " + TARBALL + " is missing from SHA256SUMS"},
        CrossCase{
            "ListedTwiceInBoth", {{A, TARBALL}, {A, TARBALL}}, {{TARBALL, A}, {TARBALL, A}}, "ok"},
        // Entries are consumed in list order, so the second manifest record meets the second hash.
        CrossCase{"TwiceWithDifferentHashes",
                  {{A, TARBALL}, {B, TARBALL}},
                  {{TARBALL, A}, {TARBALL, A}},
                  "hash mismatch for " + TARBALL + " between SHA256SUMS and manifest.json"},
        CrossCase{"ExtraEntries",
                  {{A, "README"}, {A, TARBALL}, {B, ""}, {B, "NOTES"}},
                  {{TARBALL, A}},
                  "SHA256SUMS lists files not in manifest.json: README, , NOTES"}),
    [](const ::testing::TestParamInfo<CrossCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace kobrethun
