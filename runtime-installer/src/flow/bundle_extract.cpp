#include "runtime_installer/flow/bundle_extract.hpp"

#include "platform/private_directory.hpp"
#include "platform/remove_tree.hpp"
#include "runtime_installer/bundle_version.hpp"
#include "runtime_installer/text/text.hpp"

#include <iostream>
#include <system_error>

namespace kobrethun {

namespace fs = std::filesystem;

std::vector<std::string> tar_args(std::string_view tarball, std::string_view destination) {
  return {"-xzf", std::string(tarball), "-C", std::string(destination)};
}

fs::path bundle_root(const fs::path& extraction_dir) {
  return extraction_dir / ("kobrethun-" + std::string(BUNDLE_VERSION));
}

std::vector<fs::path> required_bundle_files(const fs::path& extraction_dir,
                                            const fs::path& work_dir) {
  const fs::path root = bundle_root(extraction_dir);
  return {
      root / "install" / "wsl" / "provision-wsl.sh",
      work_dir / "manifest.json",
      root / "bin" / "kobrethun-proxy",
      root / "bin" / "kobrethun-policy",
      root / "bin" / "kobrethun-launcher",
      root / "bin" / "kobrethun-workspace-manager",
  };
}

namespace {

// Whether `file` can only have been put there by us or by tar: every folder from `base` down to
// it is a real folder of ours (never a link), and it is a regular file, or a link (which only tar
// can have made there) to one.
bool placed_by_us(const fs::path& base, const fs::path& file) {
  fs::path dir = base;
  if (!platform::is_trusted_directory(dir))
    return false;
  for (const fs::path& part : file.parent_path().lexically_relative(base)) {
    if (part == ".")
      continue;
    if (part == ".." || !platform::is_trusted_directory(dir /= part))
      return false;
  }
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(file, ec).type();
  if (ec)
    return false;
  if (type == fs::file_type::regular)
    return true;
  return type == fs::file_type::symlink && fs::is_regular_file(fs::status(file, ec)) && !ec;
}

}  // namespace

std::vector<fs::path> missing_bundle_files(const fs::path& extraction_dir,
                                           const fs::path& work_dir) {
  const fs::path manifest = work_dir / "manifest.json";
  std::vector<fs::path> missing;
  for (fs::path& path : required_bundle_files(extraction_dir, work_dir)) {
    if (!placed_by_us(path == manifest ? work_dir : extraction_dir, path))
      missing.push_back(std::move(path));
  }
  return missing;
}

EngineResult<std::optional<std::string>> judge_extraction(const TarOutcome& outcome,
                                                          std::span<const fs::path> missing) {
  const auto* exited = std::get_if<TarOutcome::Exited>(&outcome.value);
  if (exited == nullptr) {
    return std::unexpected(EngineError::Extract{
        "the bundle tarball extraction timed out (tar was killed after the extraction budget)"});
  }
  const std::string code = std::to_string(exited->code);
  if (!missing.empty()) {
    std::string list;
    for (const fs::path& path : missing) {
      if (!list.empty())
        list += ", ";
      list += path_text(path);
    }
    std::string detail =
        "the bundle tarball could not be extracted (tar exit " + code + "); missing: " + list;
    if (exited->code != 0) {
      detail += "; tar stderr: " + std::string(trim_white_space(exited->stderr_text));
    }
    return std::unexpected(EngineError::Extract{std::move(detail)});
  }
  if (exited->code != 0) {
    return "[kobrethun-setup] warning: tar exited " + code +
           " but every required bundle file was extracted (uncreatable entries such as "
           "symlinks); continuing";
  }
  return std::nullopt;
}

EngineResult<void> extract_bundle_step(const fs::path& tarball, const fs::path& extraction_dir,
                                       const fs::path& work_dir, const TarRun& run) {
  // tar cannot replace what it may not remove, and a file left there (another user's, planted
  // while the folder was open to others) would then be run as if it came from the bundle: the
  // extraction starts in an empty folder of ours or not at all.
  std::error_code ec;
  if (fs::symlink_status(extraction_dir, ec).type() != fs::file_type::not_found)
    platform::remove_tree(extraction_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return std::unexpected(EngineError::Extract{"the old extraction folder " +
                                                path_text(extraction_dir) +
                                                " cannot be emptied: " + ec.message()});
  }
  if (!platform::ensure_private_directory(extraction_dir)) {
    return std::unexpected(
        EngineError::Extract{"the bundle extraction directory cannot be created"});
  }
  const TarOutcome outcome =
      extract_bundle(tar_args(path_text(tarball), path_text(extraction_dir)), run);
  auto verdict = judge_extraction(outcome, missing_bundle_files(extraction_dir, work_dir));
  if (!verdict)
    return std::unexpected(std::move(verdict.error()));
  if (*verdict)
    std::cerr << **verdict << '\n' << std::flush;
  return {};
}

}  // namespace kobrethun
