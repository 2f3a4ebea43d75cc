#pragma once

#include <filesystem>
#include <vector>

#include "runtime_installer/setup/checksum_list.hpp"
#include "runtime_installer/engine_config.hpp"
#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/setup/manifest.hpp"

namespace kobrethun {

// Hashes each bundle file that the list names and compares. The tarball must be named: an
// unhashed tarball would otherwise reach extraction and the root provisioning script.
EngineResult<void> verify_downloaded_files(const std::filesystem::path& work_dir,
                                           const std::vector<ChecksumEntry>& entries);

// The list and the manifest must name the same files, as often, with the same hashes.
EngineResult<void> cross_check_manifest(const std::vector<ChecksumEntry>& entries,
                                        const BundleManifest& manifest);

// The whole check of the downloaded bundle in `work_dir`, before anything of it is extracted:
// both signatures, the checksum list against the files, the manifest against the list. Gives
// the verified manifest; every error is EngineError::Verify.
EngineResult<BundleManifest> verify_bundle(const std::filesystem::path& work_dir,
                                           const EngineConfig& config);

}  // namespace kobrethun
