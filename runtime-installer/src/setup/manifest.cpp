/*
 * Parses manifest.json into a BundleManifest with StrictJsonReader. Each read_* function pairs a
 * struct's JSON keys with a flag and a lambda that reads that key's value into the matching
 * member, then hands the list to read_struct. Nested reads call back into the same reader, so each
 * struct is filled in place as the document is walked.
 */
#include "runtime_installer/setup/manifest.hpp"

#include "setup/strict_json.hpp"

namespace kobrethun {
namespace {

// The manifest is signed, but a signed file can still be malformed, so every rule is enforced
// rather than trusted.
using Field = StrictJsonReader::Field;

bool read_repo(StrictJsonReader& json, ManifestRepo& repo) {
  const Field fields[] = {
      {"url", false, [&] { return json.read_optional_text(repo.url); }},
      {"commit", true, [&] { return json.read_text(repo.commit); }},
  };
  return json.read_struct("ManifestRepo", fields);
}

bool read_file(StrictJsonReader& json, ManifestFile& file) {
  const Field fields[] = {
      {"file", true, [&] { return json.read_text(file.file); }},
      {"sha256", true, [&] { return json.read_text(file.sha256); }},
      {"sizeBytes", false, [&] { return json.read_optional_u64(file.size_bytes); }},
      {"role", false, [&] { return json.read_optional_text(file.role); }},
      {"image", false, [&] { return json.read_optional_text(file.image); }},
  };
  return json.read_struct("ManifestFile", fields);
}

bool read_manifest(StrictJsonReader& json, BundleManifest& manifest) {
  const Field fields[] = {
      {"name", false, [&] { return json.read_optional_text(manifest.name); }},
      {"version", true, [&] { return json.read_text(manifest.version); }},
      {"generated", false, [&] { return json.read_optional_text(manifest.generated); }},
      {"repo", false,
       [&] {
         // repo is emplaced only inside the lambda, so it stays empty unless the reader runs it.
         return json.read_nullable([&] { return read_repo(json, manifest.repo.emplace()); });
       }},
      {"verifiedBaseline", false,
       [&] { return json.read_optional_raw(manifest.verified_baseline); }},
      {"files", true,
       [&] {
         // Each array item first appends a new ManifestFile and is then read into it.
         return json.read_array([&] { return read_file(json, manifest.files.emplace_back()); });
       }},
  };
  return json.read_struct("BundleManifest", fields);
}

}  // namespace

EngineResult<BundleManifest> parse_manifest(std::string_view text) {
  StrictJsonReader json(text);
  BundleManifest manifest;
  // A failure at any depth ends the parse, and the reader's error text is added to the message.
  if (!json.read_document([&] { return read_manifest(json, manifest); })) {
    return std::unexpected(EngineError::Verify{"manifest.json is not valid JSON: " + json.error()});
  }
  // An empty files array is valid JSON but is rejected here.
  if (manifest.files.empty())
    return std::unexpected(EngineError::Verify{"manifest.json lists no files"});
  return manifest;
}

std::string manifest_repo_commit(const BundleManifest& manifest) {
  // "unknown" stands in when the manifest has no repo object.
  return manifest.repo ? manifest.repo->commit : std::string("unknown");
}

}  // namespace kobrethun
