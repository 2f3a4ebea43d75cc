#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <string>

#include "installer_gui/install_failure.hpp"
#include "installer_gui/install_progress.hpp"
#include "installer_gui/shell_api.hpp"
#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/flow/install_guard.hpp"
#include "runtime_installer/progress.hpp"

namespace kobrethun::gui {

// The engine's entry points as the command layer calls them. The product uses the engine's own
// functions; tests put a scripted engine in their place.
struct EngineEntry {
  // Its claim calls release_install_flag when it ends.
  std::function<EngineResult<InstallClaim>()> install_preflight;
  std::function<void()> release_install_flag;
  std::function<EngineResult<void>(const ProgressSink&, const std::atomic<bool>& cancel,
                                   const std::string&)>
      run_install;

  static EngineEntry product();
};

using InstallResult = std::expected<void, InstallFailure>;

// Publishes one payload as "install-progress" to every window; never fails.
void emit_install_progress(Shell& shell, const InstallProgress& progress);

// One engine run between preflight and release, with the page's final events.
InstallResult drive_install(const std::string& base_url, const ProgressEmitter& emit,
                            const std::atomic<bool>& cancel, const EngineEntry& engine);

}  // namespace kobrethun::gui
