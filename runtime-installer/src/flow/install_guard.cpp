#include "runtime_installer/install_guard.hpp"

#include "platform/environment.hpp"

#include <filesystem>
#include <system_error>

namespace kobrethun {

EngineResult<void> install_preflight() {
  return install_preflight(platform::sleep_for);
}

EngineResult<void> install_preflight(const SleepFunction& sleep) {
  if (INSTALL_IN_PROGRESS.exchange(true)) {
    return std::unexpected(EngineError::Refused{"an install is already in progress"});
  }
  // Only the record's presence counts here; a corrupt record still protects the state root.
  std::error_code ec;
  const auto record = std::filesystem::status(setup_json_path(), ec);
  if (ec || !std::filesystem::exists(record))
    purge_state_dir(sleep);
  return {};
}

void release_install_flag() {
  INSTALL_IN_PROGRESS.exchange(false);
}

}  // namespace kobrethun
