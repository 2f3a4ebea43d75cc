#include "installer_gui/install_driver.hpp"

#include <memory>
#include <stdexcept>

namespace kobrethun::gui {

namespace {

// The driver's own events carry only these three keys.
InstallProgress final_event(InstallStep step, std::string detail, std::uint64_t completed_through) {
  InstallProgress progress;
  progress.step = step;
  progress.detail = std::move(detail);
  progress.completed_through = completed_through;
  return progress;
}

}  // namespace

void emit_install_progress(Shell& shell, const InstallProgress& progress) {
  try {
    shell.emit("install-progress", to_json(progress));
  } catch (...) {
    // A lost payload never stops the install.
  }
}

InstallResult drive_install(const std::string& base_url, const ProgressEmitter& emit,
                            const std::atomic<bool>& cancel, const EngineEntry& engine) {
  // A build without an install sequence must not take the engine's flag it cannot release.
  if (!engine.run_install)
    throw std::logic_error("the engine has no install sequence");
  auto claim = engine.install_preflight();
  if (!claim) {
    // Clears a flag left behind by a worker that died between preflight and release.
    engine.release_install_flag();
    return std::unexpected(failure_from_engine_error(claim.error(), std::nullopt));
  }

  auto tracker = std::make_shared<StepTracker>();
  EngineResult<void> result;
  {
    const ProgressForwarder forwarder(tracker, emit);
    result = engine.run_install(forwarder.sink(), cancel, base_url);
  }
  // Free before the final events, so the page never hears the end of an install still holding it.
  claim->release();

  const StepTracker::Snapshot seen = tracker->snapshot();
  if (result) {
    emit(final_event(InstallStep::VerifyChecks, "running the verification summary\u2026",
                     seen.completed_through));
    emit(final_event(InstallStep::Done, "done", seen.completed_through));
    return {};
  }

  const EngineError& error = result.error();
  const bool reboot = error.is<EngineError::RebootPending>();
  emit(final_event(reboot ? InstallStep::AwaitingReboot : InstallStep::Failed,
                   engine_error_message(error), seen.completed_through));
  return std::unexpected(failure_from_engine_error(error, reboot ? std::nullopt : seen.current));
}

}  // namespace kobrethun::gui
