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

// Whether every folder from `base` down to `file`'s own is one that only trusted hands can have
// filled.
bool below_trusted_folders(const fs::path& base, const fs::path& file) {
  fs::path dir = base;
  if (!platform::is_trusted_directory(dir))
    return false;
  for (const fs::path& part : file.parent_path().lexically_relative(base)) {
    if (part == ".")
      continue;
    if (part == ".." || !platform::is_trusted_directory(dir /= part))
      return false;
  }
  return true;
}

// Whether `file` can only have been put there by us or by tar: a trusted file below trusted
// folders, or a link there (which only tar can have made) that resolves, inside `base`, to one.
bool placed_by_us(const fs::path& base, const fs::path& file) {
  if (!below_trusted_folders(base, file))
    return false;
  // The file itself answers first (never true for a link); only a link is followed.
  if (platform::is_trusted_file(file))
    return true;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::symlink)
    return false;
  const fs::path real_base = fs::canonical(base, ec);
  const fs::path target = ec ? fs::path() : fs::canonical(file, ec);
  if (ec)
    return false;
  const fs::path inside = target.lexically_relative(real_base);
  return !inside.empty() && *inside.begin() != ".." && below_trusted_folders(real_base, target) &&
         platform::is_trusted_file(target);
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

namespace {

// An old extraction waits under its own name with this mark and a number until it is removed.
constexpr std::string_view ASIDE_MARK = ".kobrethun-setup-old-";

fs::path aside_prefix(const fs::path& extraction_dir) {
  fs::path prefix = extraction_dir.filename();
  return prefix += ASIDE_MARK;
}

// A name beside the extraction folder that nothing has; their folder is private to us, so it
// stays free. One whose state cannot be read is taken too, and the rename says why it fails.
fs::path free_aside_name(const fs::path& extraction_dir) {
  for (unsigned n = 1;; ++n) {
    fs::path aside = extraction_dir.parent_path() / aside_prefix(extraction_dir);
    aside += std::to_string(n);
    std::error_code ec;
    if (fs::symlink_status(aside, ec).type() == fs::file_type::not_found || ec)
      return aside;
  }
}

// An old extraction that cannot go now (another process may still hold or fill it) stays for
// the next run: a warning, never a failed install.
void remove_aside(const fs::path& aside) {
  std::error_code ec;
  platform::remove_tree(aside, ec);
  if (!ec)
    return;
  std::cerr << "[kobrethun-setup] warning: the old extraction folder " << path_text(aside)
            << " cannot be removed yet (" << ec.message() << "); the next install removes it\n"
            << std::flush;
}

void remove_earlier_asides(const fs::path& extraction_dir) {
  const auto prefix = aside_prefix(extraction_dir).native();
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(extraction_dir.parent_path(), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with(prefix))
      found.push_back(it->path());
  }
  for (const fs::path& aside : found)
    remove_aside(aside);
}

}  // namespace

EngineResult<void> extract_bundle_step(const fs::path& tarball, const fs::path& extraction_dir,
                                       const fs::path& work_dir, const TarRun& run) {
  // Another user's process may sit inside the old extraction since it was open to others, and
  // change it while it is emptied. So it is never reused: one rename puts it aside within the
  // private bundle folder, where no path of theirs leads, and tar writes into a new folder.
  const auto cannot_create = [] {
    return std::unexpected(
        EngineError::Extract{"the bundle extraction directory cannot be created"});
  };
  if (!platform::ensure_private_directory(extraction_dir.parent_path()))
    return cannot_create();
  remove_earlier_asides(extraction_dir);
  std::optional<fs::path> aside;
  std::error_code ec;
  if (fs::symlink_status(extraction_dir, ec).type() != fs::file_type::not_found) {
    aside = free_aside_name(extraction_dir);
    fs::rename(extraction_dir, *aside, ec);
    if (ec) {
      return std::unexpected(EngineError::Extract{"the old extraction folder " +
                                                  path_text(extraction_dir) +
                                                  " cannot be moved aside: " + ec.message()});
    }
  }
  if (!platform::create_private_directory(extraction_dir))
    return cannot_create();
  const TarOutcome outcome =
      extract_bundle(tar_args(path_text(tarball), path_text(extraction_dir)), run);
  if (aside)
    remove_aside(*aside);
  auto verdict = judge_extraction(outcome, missing_bundle_files(extraction_dir, work_dir));
  if (!verdict)
    return std::unexpected(std::move(verdict.error()));
  if (*verdict)
    std::cerr << **verdict << '\n' << std::flush;
  return {};
}

}  // namespace kobrethun
