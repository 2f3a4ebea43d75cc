/*
 * Checks a downloaded bundle in a work directory. verify_bundle reads SHA256SUMS, manifest.json
 * and their signatures, and verifies both signatures before parsing either text. It then hashes
 * the listed bundle files against SHA256SUMS and requires SHA256SUMS and the manifest to name the
 * same files with the same hashes. Each step stops at its first failure with a Verify error, and
 * on success the parsed manifest is returned.
 */
#include "runtime_installer/setup/bundle_verification.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/whole_file.hpp"
#include "runtime_installer/setup/bundle_files.hpp"
#include "runtime_installer/setup/release_signature.hpp"
#include "runtime_installer/setup/sha256.hpp"
#include "runtime_installer/text/text.hpp"

namespace kobrethun {
namespace {

EngineError verify_error(std::string text) {
  return EngineError::Verify{std::move(text)};
}

// A file that cannot be read, or a text file that is not UTF-8, counts as missing.
EngineResult<std::string> read_bundle_file(const std::filesystem::path& work_dir,
                                           std::string_view name, bool text) {
  // An unreadable file and text that utf8_lossy would change (that is, text that is not valid
  // UTF-8) give the same "missing" error. SHA256SUMS is read with text false, and parse_sha256sums
  // converts it lossily itself.
  std::optional<std::string> bytes = platform::read_whole_file(work_dir / name);
  if (!bytes || (text && utf8_lossy(*bytes) != *bytes)) {
    return std::unexpected(verify_error(std::string(name) + " is missing from the bundle"));
  }
  return std::move(*bytes);
}

}  // namespace

EngineResult<void> verify_downloaded_files(const std::filesystem::path& work_dir,
                                           const std::vector<ChecksumEntry>& entries) {
  const std::vector<std::string> bundle_files = bundle_file_names();
  bool tarball_listed = false;
  for (const ChecksumEntry& entry : entries) {
    // Entries naming no bundle file are not hashed here, but cross_check_manifest still requires
    // the manifest to list them.
    if (std::find(bundle_files.begin(), bundle_files.end(), entry.name) == bundle_files.end()) {
      continue;
    }
    // Unless the tarball is among the checked entries, the check fails below even when every
    // listed file matches.
    tarball_listed = tarball_listed || entry.name == BUNDLE_TARBALL_NAME;
    const auto digest = sha256_file_hex(work_dir / entry.name);
    // A file that cannot be hashed, for example because it is absent from work_dir, is reported as
    // missing.
    if (!digest)
      return std::unexpected(verify_error("bundle file " + entry.name + " is missing"));
    // equals_ascii_ci compares the digest without regard to case, so upper- and lower-case hex
    // digits both match.
    if (!equals_ascii_ci(*digest, entry.hash)) {
      return std::unexpected(verify_error("SHA256 mismatch for " + entry.name));
    }
  }
  if (!tarball_listed) {
    return std::unexpected(verify_error("bundle file " + std::string(BUNDLE_TARBALL_NAME) +
                                        " is missing from SHA256SUMS"));
  }
  return {};
}

EngineResult<void> cross_check_manifest(const std::vector<ChecksumEntry>& entries,
                                        const BundleManifest& manifest) {
  // Each manifest file claims and removes its entry. A file listed twice in the manifest then
  // fails on its second record, and whatever is left over is unmatched. Example: SHA256SUMS lists
  // a, b and c, and the manifest lists a and b, so remaining ends as {c} and the error names c.
  std::vector<const ChecksumEntry*> remaining;
  remaining.reserve(entries.size());
  for (const ChecksumEntry& entry : entries)
    remaining.push_back(&entry);

  for (const ManifestFile& record : manifest.files) {
    // Only here are manifest hashes required to be exactly 64 hex digits; the parser takes any
    // text.
    if (!is_hex_hash(record.sha256)) {
      return std::unexpected(verify_error("manifest file " + record.file + " has an invalid hash"));
    }
    const auto match = std::find_if(remaining.begin(), remaining.end(),
                                    [&](const ChecksumEntry* e) { return e->name == record.file; });
    if (match == remaining.end()) {
      return std::unexpected(
          verify_error("manifest file " + record.file + " is missing from SHA256SUMS"));
    }
    const ChecksumEntry& entry = **match;
    remaining.erase(match);
    if (!equals_ascii_ci(entry.hash, record.sha256)) {
      return std::unexpected(verify_error("hash mismatch for " + record.file +
                                          " between SHA256SUMS and manifest.json"));
    }
  }
  if (!remaining.empty()) {
    std::string names;
    // The leftover names are joined with ", " in SHA256SUMS order.
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      if (i > 0)
        names += ", ";
      names += remaining[i]->name;
    }
    return std::unexpected(verify_error("SHA256SUMS lists files not in manifest.json: " + names));
  }
  return {};
}

EngineResult<BundleManifest> verify_bundle(const std::filesystem::path& work_dir,
                                           const EngineConfig& config) {
  auto sums = read_bundle_file(work_dir, SHA256SUMS_NAME, false);
  if (!sums)
    return std::unexpected(sums.error());
  auto sums_signature = read_bundle_file(work_dir, SHA256SUMS_SIGNATURE_NAME, true);
  if (!sums_signature)
    return std::unexpected(sums_signature.error());
  auto manifest_text = read_bundle_file(work_dir, MANIFEST_NAME, true);
  if (!manifest_text)
    return std::unexpected(manifest_text.error());
  auto manifest_signature = read_bundle_file(work_dir, MANIFEST_SIGNATURE_NAME, true);
  if (!manifest_signature)
    return std::unexpected(manifest_signature.error());

  // Both signatures are checked before any parsing, so the parsers only ever see signed text.
  if (auto ok = verify_release_signature(*sums, *sums_signature, SHA256SUMS_NAME, config); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok =
          verify_release_signature(*manifest_text, *manifest_signature, MANIFEST_NAME, config);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto entries = parse_sha256sums(*sums);
  if (!entries)
    return std::unexpected(entries.error());
  // The files on disk are hashed before the manifest is parsed, so a bad file is reported ahead of
  // any manifest error.
  if (auto ok = verify_downloaded_files(work_dir, *entries); !ok)
    return std::unexpected(ok.error());
  auto manifest = parse_manifest(*manifest_text);
  if (!manifest)
    return std::unexpected(manifest.error());
  if (auto ok = cross_check_manifest(*entries, *manifest); !ok)
    return std::unexpected(ok.error());
  return std::move(*manifest);
}

}  // namespace kobrethun
