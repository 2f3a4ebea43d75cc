/*
 * Reports whether the WSL engine ran and which runtime state applies: a readable setup record
 * means installed; otherwise a distro found by a query that ran means an interrupted or partial
 * install; with neither, the state keeps its default.
 */
#include "runtime_installer/flow/runtime_status.hpp"

#include "runtime_installer/wsl/distro.hpp"
#include "runtime_installer/setup/in_progress_record.hpp"
#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"

namespace kobrethun {

RuntimeStatus runtime_status(std::chrono::milliseconds poll) {
  const DistroQuery query = distro_state(poll);
  RuntimeStatus status;
  status.engine_present = query.ran;
  if (const auto record = read_setup_json(setup_json_path())) {
    status.state = RuntimeState::Installed{record->bundle_version, record->distro};
  } else if (query.ran && query.state != DistroState::Absent) {
    // When no distro name was queried, an empty name goes to resumable_import, which chooses
    // between the two unfinished states.
    if (resumable_import(queried_distro_name().value_or(""))) {
      status.state = RuntimeState::InterruptedInstall{};
    } else {
      status.state = RuntimeState::PartialInstall{};
    }
  }
  return status;
}

}  // namespace kobrethun
