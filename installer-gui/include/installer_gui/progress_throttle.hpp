#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "installer_gui/install_progress.hpp"

namespace kobrethun::gui {

// Download progress comes every 256 KiB: thousands of events a second on a fast line, each one a
// task for the window's main loop and a script run in the page, enough to keep the window from
// its input. This emitter passes on at most one download event per interval (the newest of them),
// and every other event at once: an opening count of 0, a file's whole count, a step change, a
// failure and the end are never held back. A held event goes out before the next event of another
// kind.
class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ProgressThrottle(ProgressEmitter emit, std::chrono::milliseconds interval,
                   Clock now = std::chrono::steady_clock::now);

  void operator()(const InstallProgress& progress);

 private:
  void pass(const InstallProgress& progress);

  ProgressEmitter emit_;
  std::chrono::milliseconds interval_;
  Clock now_;
  std::optional<InstallProgress> held_;
  std::optional<InstallStep> last_step_;
  std::chrono::steady_clock::time_point last_at_{};
};

// About three frames: a byte count that moves twenty times a second reads as live.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{50};

}  // namespace kobrethun::gui
