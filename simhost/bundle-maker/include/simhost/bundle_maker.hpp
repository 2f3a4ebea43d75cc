#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_installer/setup/checksum_list.hpp"

namespace kobrethun::simhost {

// The development keys' private halves (never shipped; tests and the demo only).
std::filesystem::path release_secret_key_path();
std::filesystem::path other_secret_key_path();

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Which key of the secret key block makes a signature: its primary key, or its first subkey.
enum class Signer { Primary, Subkey };

// An armoured detached signature over `data`, made with librnp.
std::expected<std::string, std::string> sign_detached(std::string_view data,
                                                      std::string_view armoured_secret_key,
                                                      Signer signer = Signer::Primary);

// How the generated provisioning script behaves; the default provisions in seven steps.
struct ProvisionBehaviour {
  unsigned steps = 7;
  // 1-based step that prints PROVISION-FAILED with `fail_message`; 0 for none.
  unsigned fail_at_step = 0;
  std::string fail_message = "simulated failure";
  // The first run fails at step 1 over systemd, every later run goes through (the marker is a
  // file in the bundle root).
  bool systemd_needs_restart = false;
  // Without the final marker the run ends by `exit_code` alone.
  bool print_done = true;
  int exit_code = 0;
};

std::string provision_script(const ProvisionBehaviour& behaviour = {});

// Writes the bundle layout below `root`: kobrethun-1.3.5/install/wsl/provision-wsl.sh and the
// four runtime programs in kobrethun-1.3.5/bin.
std::expected<void, std::string> write_default_tree(const std::filesystem::path& root,
                                                    const ProvisionBehaviour& behaviour = {});

// The gzip tarball of every entry directly below `root` (names relative to `root`).
std::expected<void, std::string> write_tarball(const std::filesystem::path& root,
                                               const std::filesystem::path& tarball);

// Deliberately broken bundles; each must be refused before anything is extracted.
enum class Breakage {
  None,
  TamperedTarball,       // tarball altered after it was hashed and signed
  TamperedSums,          // SHA256SUMS altered after it was signed
  TamperedManifest,      // manifest.json altered after it was signed
  SwappedSignatures,     // SHA256SUMS.asc and manifest.json.asc exchanged
  UnlistedTarball,       // signed lists that leave the tarball out
  ManifestHashMismatch,  // signed manifest with another hash for the tarball
  ManifestNameMismatch,  // signed manifest naming the tarball differently
  ManifestDuplicate,     // signed manifest listing the tarball twice
  GarbageSignature,      // SHA256SUMS.asc is not OpenPGP at all
  TruncatedSignature,    // SHA256SUMS.asc cut off in the middle of its armour
};

std::string_view breakage_name(Breakage breakage);
std::vector<Breakage> all_breakages();

struct BundleSpec {
  // Directory whose entries become the tarball; empty: a default tree is generated.
  std::filesystem::path tree;
  ProvisionBehaviour behaviour;  // for the generated tree
  std::string secret_key;        // armoured; empty: the development release key
  Signer signer = Signer::Primary;
  std::string repo_commit = "5e1f0c9a7d3b2e4f6a8c0b1d3e5f7a9c2b4d6e8f";
  Breakage breakage = Breakage::None;
};

// Writes the five bundle files into `out_dir` (created when missing).
std::expected<void, std::string> make_bundle(const BundleSpec& recipe,
                                             const std::filesystem::path& out_dir);

// The checksum list text for the entries, in the strict two-space form.
std::string sha256sums_text(const std::vector<ChecksumEntry>& entries);

}  // namespace kobrethun::simhost
