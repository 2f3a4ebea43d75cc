#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_installer/engine_error.hpp"

namespace kobrethun {

struct ManifestRepo {
  std::optional<std::string> url;
  std::string commit;
  friend bool operator==(const ManifestRepo&, const ManifestRepo&) = default;
};

struct ManifestFile {
  std::string file;
  std::string sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> role;
  std::optional<std::string> image;
  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct BundleManifest {
  std::optional<std::string> name;
  std::string version;
  std::optional<std::string> generated;
  std::optional<ManifestRepo> repo;
  // Read for well-formedness only; kept as its JSON text, absent when missing or null.
  std::optional<std::string> verified_baseline;
  std::vector<ManifestFile> files;
  friend bool operator==(const BundleManifest&, const BundleManifest&) = default;
};

// Strict: one JSON value with only JSON whitespace around it, at most 127 levels deep, every
// record's key table enforced (duplicates refused, unknown keys skipped but checked), and each
// record also accepted as an array of its values in declared order. Errors are
// EngineError::Verify: "manifest.json is not valid JSON: <reason> at line L column C", or
// "manifest.json lists no files".
EngineResult<BundleManifest> parse_manifest(std::string_view text);

// What the setup record stores as the bundle's source commit.
std::string manifest_repo_commit(const BundleManifest& manifest);

}  // namespace kobrethun
