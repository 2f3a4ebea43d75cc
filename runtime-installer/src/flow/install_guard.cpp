#include "runtime_installer/flow/install_guard.hpp"

#include "platform/environment.hpp"

#include <filesystem>
#include <system_error>

namespace kobrethun {

namespace {

// A link counts as itself, so one planted in a record's place protects like a damaged record.
bool file_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

EngineResult<InstallClaim> install_preflight() {
  return install_preflight(platform::sleep_for);
}

EngineResult<InstallClaim> install_preflight(const SleepFunction& sleep) {
  if (INSTALL_IN_PROGRESS.exchange(true)) {
    return std::unexpected(EngineError::Refused{"an install is already in progress"});
  }
  InstallClaim claim(release_install_flag);
  // Only the records' presence counts here; a corrupt record still protects the state root, and
  // an interrupted install's record protects the disk of the distribution it imported.
  if (!file_present(setup_json_path()) && !file_present(in_progress_record_path()))
    purge_state_dir(sleep);
  return claim;
}

void release_install_flag() {
  INSTALL_IN_PROGRESS.exchange(false);
}

}  // namespace kobrethun
