/*
 * Builds a signed test bundle: a gzip tarball plus SHA256SUMS, a JSON manifest, and a detached
 * armoured signature for each of the two lists. It can optionally break the bundle in one of the
 * Breakage ways. make_bundle generates a scratch tree when none is given, packs and hashes it, and
 * derives the entries for both lists. It then signs both texts with sign_detached, applies any
 * tampering that must happen after signing, and writes the four text files. Breakages that must
 * stay correctly signed change the entries before signing; the others alter a file or signature
 * afterwards.
 */
#include "simhost/bundle_maker.hpp"

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "platform/environment.hpp"
#include "platform/whole_file.hpp"
#include "runtime_installer/setup/bundle_files.hpp"
#include "runtime_installer/setup/sha256.hpp"

namespace kobrethun::simhost {
namespace fs = std::filesystem;
namespace {

using Result = std::expected<void, std::string>;

// The stream state is checked after close, so a write that fails while flushing on close is
// reported too.
Result write_text(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out)
    return std::unexpected("cannot write " + path.string());
  return {};
}

// ordered_json keeps keys in insertion order, and the generated field is a fixed value, so the
// same inputs give the same manifest bytes. Only the entry named BUNDLE_TARBALL_NAME gets
// sizeBytes and role.
std::string manifest_text(const BundleSpec& recipe, const std::vector<ChecksumEntry>& files,
                          std::uint64_t tarball_size) {
  nlohmann::ordered_json manifest;
  manifest["name"] = "kobrethun-runtime";
  manifest["version"] = BUNDLE_VERSION;
  manifest["generated"] = "2026-01-01T00:00:00Z";
  manifest["repo"] = {{"url", "https://git.kobrethun.invalid/kobrethun/runtime"},
                      {"commit", recipe.repo_commit}};
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const ChecksumEntry& file : files) {
    nlohmann::ordered_json record = {{"file", file.name}, {"sha256", file.hash}};
    if (file.name == BUNDLE_TARBALL_NAME) {
      record["sizeBytes"] = tarball_size;
      record["role"] = "runtime";
    }
    records.push_back(std::move(record));
  }
  manifest["files"] = std::move(records);
  return manifest.dump(2) + "\n";
}

// Flips one byte in the middle of the file.
Result flip_byte(const fs::path& path) {
  // Opens for reading and writing without truncation so only one byte changes. XOR with 0x5A
  // always alters it; for a 10-byte file, byte 5 is flipped. A failed open or an empty file is
  // refused.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (!file || size == 0)
    return std::unexpected("cannot tamper with " + path.string());
  file.seekg(size / 2);
  char byte = 0;
  file.get(byte);
  file.seekp(size / 2);
  file.put(static_cast<char>(byte ^ 0x5A));
  if (!file)
    return std::unexpected("cannot tamper with " + path.string());
  return {};
}

// A fresh directory for the generated tree, removed again when the bundle is made.
struct ScratchTree {
  fs::path path;
  // Runs on every return path of make_bundle, errors included, and ignores any failure to remove
  // the tree.
  ~ScratchTree() {
    std::error_code ec;
    if (!path.empty())
      fs::remove_all(path, ec);
  }
};

}  // namespace

fs::path release_secret_key_path() {
  return fs::path(KOBRETHUN_FIXTURES_DIR) / "release-secret-key.asc";
}
fs::path other_secret_key_path() {
  return fs::path(KOBRETHUN_FIXTURES_DIR) / "other-secret-key.asc";
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes)
    return std::unexpected("cannot read " + path.string());
  return *std::move(bytes);
}

// One line per entry: the hash, two spaces, the name and "\n". An empty list gives an empty
// string.
std::string sha256sums_text(const std::vector<ChecksumEntry>& entries) {
  std::string text;
  for (const ChecksumEntry& entry : entries)
    text += entry.hash + "  " + entry.name + "\n";
  return text;
}

std::string_view breakage_name(Breakage breakage) {
  switch (breakage) {
    case Breakage::None:
      return "none";
    case Breakage::TamperedTarball:
      return "tampered-tarball";
    case Breakage::TamperedSums:
      return "tampered-sums";
    case Breakage::TamperedManifest:
      return "tampered-manifest";
    case Breakage::SwappedSignatures:
      return "swapped-signatures";
    case Breakage::UnlistedTarball:
      return "unlisted-tarball";
    case Breakage::ManifestHashMismatch:
      return "manifest-hash-mismatch";
    case Breakage::ManifestNameMismatch:
      return "manifest-name-mismatch";
    case Breakage::ManifestDuplicate:
      return "manifest-duplicate";
    case Breakage::GarbageSignature:
      return "garbage-signature";
    case Breakage::TruncatedSignature:
      return "truncated-signature";
  }
  // Reached only for a value that is none of the enumerators.
  return "none";
}

std::vector<Breakage> all_breakages() {
  return {Breakage::None,
          Breakage::TamperedTarball,
          Breakage::TamperedSums,
          Breakage::TamperedManifest,
          Breakage::SwappedSignatures,
          Breakage::UnlistedTarball,
          Breakage::ManifestHashMismatch,
          Breakage::ManifestNameMismatch,
          Breakage::ManifestDuplicate,
          Breakage::GarbageSignature,
          Breakage::TruncatedSignature};
}

std::expected<void, std::string> make_bundle(const BundleSpec& recipe, const fs::path& out_dir) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec)
    return std::unexpected("cannot create " + out_dir.string() + ": " + ec.message());

  ScratchTree scratch;
  fs::path tree = recipe.tree;
  if (tree.empty()) {
    // The process id plus a per-process counter gives each call its own scratch directory.
    // remove_all first clears anything left under that name by an earlier run.
    static std::atomic<unsigned> counter{0};
    scratch.path = platform::temp_directory() /
                   ("kobrethun-bundle-tree-" + std::to_string(platform::process_id()) + "-" +
                    std::to_string(counter++));
    fs::remove_all(scratch.path, ec);
    if (auto ok = write_default_tree(scratch.path, recipe.behaviour); !ok)
      return ok;
    tree = scratch.path;
  }

  const fs::path tarball = out_dir / BUNDLE_TARBALL_NAME;
  if (auto ok = write_tarball(tree, tarball); !ok)
    return ok;
  const auto tarball_hash = sha256_file_hex(tarball);
  if (!tarball_hash)
    return std::unexpected("cannot hash " + tarball.string());
  const std::uint64_t tarball_size = fs::file_size(tarball, ec);

  // listed becomes SHA256SUMS and described becomes the manifest. Both start with the true tarball
  // entry; the cases below change them before signing, so the result is validly signed but
  // inconsistent.
  const ChecksumEntry tarball_entry{*tarball_hash, std::string(BUNDLE_TARBALL_NAME)};
  std::vector<ChecksumEntry> listed = {tarball_entry};
  std::vector<ChecksumEntry> described = {tarball_entry};
  switch (recipe.breakage) {
    case Breakage::UnlistedTarball: {
      // Both lists agree with each other and are signed; they just never mention the tarball.
      const ChecksumEntry notes{sha256_hex("release notes\n"), "RELEASE-NOTES.txt"};
      if (auto ok = write_text(out_dir / notes.name, "release notes\n"); !ok)
        return ok;
      // Both lists become only the notes entry, so they still agree with each other.
      listed = described = {notes};
      break;
    }
    case Breakage::ManifestHashMismatch:
      described[0].hash = sha256_hex("something else");
      break;
    case Breakage::ManifestNameMismatch:
      described[0].name = "kobrethun-1.3.4.tar.gz";
      break;
    case Breakage::ManifestDuplicate:
      described.push_back(tarball_entry);
      break;
    default:
      break;
  }

  // An empty key in the recipe means the development release key read from the fixtures directory.
  std::string secret_key = recipe.secret_key;
  if (secret_key.empty()) {
    auto key = read_whole_file(release_secret_key_path());
    if (!key)
      return std::unexpected(key.error());
    secret_key = std::move(*key);
  }
  std::string sums = sha256sums_text(listed);
  std::string manifest = manifest_text(recipe, described, tarball_size);
  // Both texts are signed with the same key and signer before any of the changes that follow.
  auto sums_signature = sign_detached(sums, secret_key, recipe.signer);
  if (!sums_signature)
    return std::unexpected(sums_signature.error());
  auto manifest_signature = sign_detached(manifest, secret_key, recipe.signer);
  if (!manifest_signature)
    return std::unexpected(manifest_signature.error());

  // These breakages are applied after signing, so a signature no longer covers what is written.
  // TamperedTarball leaves both lists naming the original hash.
  switch (recipe.breakage) {
    case Breakage::TamperedTarball:
      if (auto ok = flip_byte(tarball); !ok)
        return ok;
      break;
    // The tarball is flipped and SHA256SUMS is rewritten to its new hash. The list then matches
    // the tarball but no longer matches its signature.
    case Breakage::TamperedSums: {
      // The attacker's own tarball, with the list rewritten to match it.
      if (auto ok = flip_byte(tarball); !ok)
        return ok;
      const auto forged = sha256_file_hex(tarball);
      if (!forged)
        return std::unexpected("cannot hash " + tarball.string());
      sums = sha256sums_text({{*forged, std::string(BUNDLE_TARBALL_NAME)}});
      break;
    }
    case Breakage::TamperedManifest: {
      // The manifest is regenerated from a copy of the recipe with another commit, after its
      // signature was made.
      BundleSpec forged = recipe;
      forged.repo_commit = "ffffffffffffffffffffffffffffffffffffffff";
      manifest = manifest_text(forged, described, tarball_size);
      break;
    }
    case Breakage::SwappedSignatures:
      std::swap(*sums_signature, *manifest_signature);
      break;
    case Breakage::GarbageSignature:
      *sums_signature = "this is not an OpenPGP signature\n";
      break;
    case Breakage::TruncatedSignature:
      // Halving the armoured text cuts it off in the middle of the armour.
      sums_signature->resize(sums_signature->size() / 2);
      break;
    default:
      break;
  }

  // The tarball and any notes file are already in out_dir. If a write fails, the function returns
  // at once and files written before it stay.
  for (const auto& [name, content] :
       {std::pair{SHA256SUMS_NAME, std::string_view(sums)},
        std::pair{SHA256SUMS_SIGNATURE_NAME, std::string_view(*sums_signature)},
        std::pair{MANIFEST_NAME, std::string_view(manifest)},
        std::pair{MANIFEST_SIGNATURE_NAME, std::string_view(*manifest_signature)}}) {
    if (auto ok = write_text(out_dir / name, content); !ok)
      return ok;
  }
  return {};
}

}  // namespace kobrethun::simhost
