#pragma once

#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/state_paths.hpp"

#include <atomic>

namespace kobrethun {

// True from a successful install_preflight until release_install_flag; changed only by exchange.
inline std::atomic<bool> INSTALL_IN_PROGRESS{false};

// Claims the process-wide install flag; refused when another install holds it. Before an install
// with no setup record, clears what an earlier unfinished install left in the state root.
EngineResult<void> install_preflight();
// Same, with the purge's pauses going through `sleep`.
EngineResult<void> install_preflight(const SleepFunction& sleep);

// Always clears the flag; safe to call when it is already clear.
void release_install_flag();

}  // namespace kobrethun
