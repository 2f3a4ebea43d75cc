// Whole bundles from the test-bundle maker, honest and hostile, through the verification run.
#include <gtest/gtest.h>

#include <string>

#include "runtime_installer/setup/bundle_files.hpp"
#include "runtime_installer/setup/bundle_verification.hpp"
#include "simhost/bundle_maker.hpp"
#include "verify_fixtures.hpp"

namespace kobrethun {
namespace {

using simhost::Breakage;
using testing::ScratchDir;
using testing::verify_text;

// These are the fixed starts of the two signature failures. The library's own reason follows the
// ": ", so cases check only the start.
constexpr std::string_view SUMS_DOES_NOT_VERIFY =
    "the SHA256SUMS signature does not verify against the embedded KobreThun release key: ";
constexpr std::string_view MANIFEST_DOES_NOT_VERIFY =
    "the manifest.json signature does not verify against the embedded KobreThun release key: ";

// Builds a bundle from the recipe into dir, which is set up before the body runs. A failed build
// is recorded as a test failure rather than thrown, so the test goes on with whatever was written.
struct Made {
  ScratchDir dir;
  explicit Made(const simhost::BundleSpec& recipe) {
    const auto made = simhost::make_bundle(recipe, dir.path);
    EXPECT_TRUE(made) << (made ? "" : made.error());
  }
};

// A default recipe with only the breakage set, so each bundle differs from an honest one in that
// single way.
simhost::BundleSpec spec_with(Breakage breakage) {
  simhost::BundleSpec recipe;
  recipe.breakage = breakage;
  return recipe;
}

TEST(BundleVerification, AcceptsAnHonestBundleAndHandsBackItsManifest) {
  simhost::BundleSpec recipe;
  recipe.repo_commit = "0c1d2e3f405162738495a6b7c8d9e0f1a2b3c4d5";
  const Made bundle(recipe);
  // release_config is the fixture's key and fingerprint pair. On success verify_bundle hands back
  // the parsed manifest, whose commit must be the one the recipe wrote.
  const auto manifest = verify_bundle(bundle.dir.path, testing::release_config());
  ASSERT_TRUE(manifest) << verify_text(manifest.error());
  EXPECT_EQ(manifest_repo_commit(*manifest), recipe.repo_commit);
  // An honest bundle's manifest lists exactly one file, the tarball.
  ASSERT_EQ(manifest->files.size(), 1u);
  EXPECT_EQ(manifest->files[0].file, BUNDLE_TARBALL_NAME);
}

// The build's own defaults must be a matching pair, or no bundle could ever verify.
TEST(BundleVerification, CompiledInKeyAndFingerprintVerifyTheDevelopmentBundle) {
  const Made bundle(spec_with(Breakage::None));
  // compiled_in is the configuration the build ships with, not the fixture's release_config.
  const auto manifest = verify_bundle(bundle.dir.path, EngineConfig::compiled_in());
  EXPECT_TRUE(manifest) << verify_text(manifest.error());
}

// One row per breakage, holding the message that breakage must produce.
struct AttackCase {
  Breakage breakage;
  std::string expected;  // the whole text, or its start when it ends in ": "
};

// Lets gtest name a failing case by its breakage instead of dumping the struct's bytes.
void PrintTo(const AttackCase& c, std::ostream* os) {
  *os << simhost::breakage_name(c.breakage);
}

class Attack : public ::testing::TestWithParam<AttackCase> {};

TEST_P(Attack, IsRefusedWithItsOwnReason) {
  const Made bundle(spec_with(GetParam().breakage));
  const auto result = verify_bundle(bundle.dir.path, testing::release_config());
  ASSERT_FALSE(result) << "accepted a bundle broken by "
                       << simhost::breakage_name(GetParam().breakage);
  const std::string text = verify_text(result.error());
  const std::string& expected = GetParam().expected;
  // A trailing ": " marks text the library completes, as with SUMS_DOES_NOT_VERIFY. The message
  // must start with that text and carry more after it.
  if (expected.ends_with(": ")) {
    EXPECT_TRUE(text.starts_with(expected)) << text;
    EXPECT_GT(text.size(), expected.size()) << "the library's reason is missing: " << text;
  } else {
    EXPECT_EQ(text, expected);
  }
}

// SwappedSignatures reports the list's signature, because that one is checked first.
// ManifestDuplicate reports a missing entry: the list holds the tarball once, the manifest names
// it twice, and each manifest record needs its own list entry.
INSTANTIATE_TEST_SUITE_P(
    Maker, Attack,
    ::testing::Values(
        AttackCase{Breakage::TamperedTarball, "SHA256 mismatch for kobrethun-1.3.5.tar.gz"},
        AttackCase{Breakage::TamperedSums, std::string(SUMS_DOES_NOT_VERIFY)},
        AttackCase{Breakage::TamperedManifest, std::string(MANIFEST_DOES_NOT_VERIFY)},
        AttackCase{Breakage::SwappedSignatures, std::string(SUMS_DOES_NOT_VERIFY)},
        AttackCase{Breakage::UnlistedTarball,
                   "bundle file kobrethun-1.3.5.tar.gz is missing from SHA256SUMS"},
        AttackCase{Breakage::ManifestHashMismatch,
                   "hash mismatch for kobrethun-1.3.5.tar.gz between SHA256SUMS and manifest.json"},
        AttackCase{Breakage::ManifestNameMismatch,
                   "manifest file kobrethun-1.3.4.tar.gz is missing from SHA256SUMS"},
        AttackCase{Breakage::ManifestDuplicate,
                   "manifest file kobrethun-1.3.5.tar.gz is missing from SHA256SUMS"},
        AttackCase{Breakage::GarbageSignature, "the SHA256SUMS signature is not parseable: "},
        AttackCase{Breakage::TruncatedSignature, "the SHA256SUMS signature is not parseable: "}),
    [](const ::testing::TestParamInfo<AttackCase>& param_info) {
      // Test names may contain only letters, digits and underscores, so the dashes in a breakage
      // name are dropped.
      std::string name(simhost::breakage_name(param_info.param.breakage));
      std::erase(name, '-');
      return name;
    });

TEST(BundleVerification, RefusesSignaturesByAnyKeyButTheReleasePrimary) {
  const auto other_key = simhost::read_whole_file(simhost::other_secret_key_path());
  ASSERT_TRUE(other_key);
  simhost::BundleSpec by_other;
  by_other.secret_key = *other_key;
  simhost::BundleSpec by_subkey;
  by_subkey.signer = simhost::Signer::Subkey;

  // One bundle is signed by an unrelated secret key and the other by a subkey. Both fail on the
  // SHA256SUMS signature, the first one checked.
  for (const auto& recipe : {by_other, by_subkey}) {
    const Made bundle(recipe);
    const auto result = verify_bundle(bundle.dir.path, testing::release_config());
    ASSERT_FALSE(result);
    EXPECT_TRUE(verify_text(result.error()).starts_with(SUMS_DOES_NOT_VERIFY))
        << verify_text(result.error());
  }
}

TEST(BundleVerification, RefusesAReleaseKeyWhoseFingerprintIsNotTheExpectedOne) {
  const Made bundle(spec_with(Breakage::None));
  const std::string mismatch =
      "the embedded release key fingerprint does not match the expected release fingerprint";

  // A swapped-in key that signed the bundle itself still fails on the pinned fingerprint.
  const auto other_key = simhost::read_whole_file(simhost::other_secret_key_path());
  ASSERT_TRUE(other_key);
  simhost::BundleSpec by_other;
  by_other.secret_key = *other_key;
  const Made other_bundle(by_other);
  // Here the signer and the configured public key are both the other key. The signature would
  // check out, so only the fingerprint pinned in release_config can refuse the bundle.
  EngineConfig swapped = testing::release_config();
  swapped.release_public_key = testing::fixture_text("tests/fixtures/other-public-key.asc");
  auto result = verify_bundle(other_bundle.dir.path, swapped);
  ASSERT_FALSE(result);
  EXPECT_EQ(verify_text(result.error()), mismatch);

  // Near misses of the accepted fingerprint: the last digit changed, the last digit dropped,
  // empty, and the right digits behind 0x. Each one is refused with the same text.
  for (const std::string fingerprint :
       {"08BDEEA9218F39D01860F5B1B94884BAF08C2718", "08BDEEA9218F39D01860F5B1B94884BAF08C271", "",
        "0x08BDEEA9218F39D01860F5B1B94884BAF08C2717"}) {
    EngineConfig config = testing::release_config();
    config.release_fingerprint = fingerprint;
    result = verify_bundle(bundle.dir.path, config);
    ASSERT_FALSE(result) << fingerprint;
    EXPECT_EQ(verify_text(result.error()), mismatch) << fingerprint;
  }

  // Case does not matter.
  EngineConfig lower = testing::release_config();
  // The accepted fingerprint in lower case.
  lower.release_fingerprint = "08bdeea9218f39d01860f5b1b94884baf08c2717";
  EXPECT_TRUE(verify_bundle(bundle.dir.path, lower));
}

TEST(BundleVerification, NamesEachUnreadableFileInReadingOrder) {
  const std::string names[] = {"SHA256SUMS", "SHA256SUMS.asc", "manifest.json",
                               "manifest.json.asc"};
  // For example, gone = 2 removes manifest.json and manifest.json.asc while both SHA256SUMS files
  // stay, and manifest.json is the name reported.
  for (std::size_t gone = 0; gone < 4; ++gone) {
    const Made bundle(spec_with(Breakage::None));
    // Everything from `gone` on is unreadable; the first of them must be the one reported.
    for (std::size_t i = gone; i < 4; ++i)
      std::filesystem::remove(bundle.dir.path / names[i]);
    const auto result = verify_bundle(bundle.dir.path, testing::release_config());
    ASSERT_FALSE(result);
    EXPECT_EQ(verify_text(result.error()), names[gone] + " is missing from the bundle");
  }
}

TEST(BundleVerification, TextFilesThatAreNotUtf8CountAsMissingButTheListIsReadAsBytes) {
  for (const std::string name : {"SHA256SUMS.asc", "manifest.json", "manifest.json.asc"}) {
    const Made bundle(spec_with(Breakage::None));
    // The bytes 0xFF 0xFE cannot begin UTF-8 text, so reading the file fails and it counts as
    // missing.
    testing::write_file(bundle.dir.path / name, "\xff\xfe not text");
    const auto result = verify_bundle(bundle.dir.path, testing::release_config());
    ASSERT_FALSE(result);
    EXPECT_EQ(verify_text(result.error()), name + " is missing from the bundle");
  }
  // A checksum list that is not UTF-8 is read, and then fails on its signature.
  const Made bundle(spec_with(Breakage::None));
  // The untouched SHA256SUMS.asc no longer matches these bytes, which yields SUMS_DOES_NOT_VERIFY.
  testing::write_file(bundle.dir.path / "SHA256SUMS", "\xff\xfe not text");
  const auto result = verify_bundle(bundle.dir.path, testing::release_config());
  ASSERT_FALSE(result);
  EXPECT_TRUE(verify_text(result.error()).starts_with(SUMS_DOES_NOT_VERIFY));
}

TEST(BundleVerification, ChecksSignaturesBeforeParsingAndTheListBeforeTheManifest) {
  // Both signatures bad: the list's is reported.
  {
    const Made bundle(spec_with(Breakage::None));
    // Neither file matches its untouched signature any more.
    testing::write_file(bundle.dir.path / "SHA256SUMS", "not a list\n");
    testing::write_file(bundle.dir.path / "manifest.json", "not json\n");
    const auto result = verify_bundle(bundle.dir.path, testing::release_config());
    ASSERT_FALSE(result);
    EXPECT_TRUE(verify_text(result.error()).starts_with(SUMS_DOES_NOT_VERIFY));
  }
  // A bad manifest signature comes before the (broken) list is parsed.
  {
    const auto key = simhost::read_whole_file(simhost::release_secret_key_path());
    ASSERT_TRUE(key);
    const Made bundle(spec_with(Breakage::None));
    const std::string sums = "not a list\n";
    testing::write_file(bundle.dir.path / "SHA256SUMS", sums);
    // The broken list is re-signed with the release key, so its signature passes. The manifest's
    // signature, checked next, is the one that fails.
    testing::write_file(bundle.dir.path / "SHA256SUMS.asc", *simhost::sign_detached(sums, *key));
    testing::write_file(bundle.dir.path / "manifest.json", "not json\n");
    const auto result = verify_bundle(bundle.dir.path, testing::release_config());
    ASSERT_FALSE(result);
    EXPECT_TRUE(verify_text(result.error()).starts_with(MANIFEST_DOES_NOT_VERIFY));
  }
}

// Both lists signed, the tarball hashed and matching: only then is the manifest parsed, and a
// malformed one is still refused before extraction.
TEST(BundleVerification, RefusesASignedManifestThatIsNotValid) {
  const auto key = simhost::read_whole_file(simhost::release_secret_key_path());
  ASSERT_TRUE(key);
  const Made bundle(spec_with(Breakage::None));
  // Valid JSON with the required fields but an empty files array. It is re-signed so that only the
  // emptiness is wrong, while SHA256SUMS and the tarball stay honest.
  const std::string manifest = R"({"version": "1.3.5", "files": []})";
  testing::write_file(bundle.dir.path / "manifest.json", manifest);
  testing::write_file(bundle.dir.path / "manifest.json.asc",
                      *simhost::sign_detached(manifest, *key));
  const auto result = verify_bundle(bundle.dir.path, testing::release_config());
  ASSERT_FALSE(result);
  EXPECT_EQ(verify_text(result.error()), "manifest.json lists no files");
}

}  // namespace
}  // namespace kobrethun
