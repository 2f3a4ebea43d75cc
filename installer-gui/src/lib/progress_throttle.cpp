/*
 * Rate-limits progress before it reaches the page. Updates with a byte count for the same step
 * that come closer together than the interval are held, and only the latest one is kept. A held
 * update is emitted just before the next update that has no byte count.
 */
#include "installer_gui/progress_throttle.hpp"

#include <utility>

namespace kobrethun::gui {

ProgressThrottle::ProgressThrottle(ProgressEmitter emit, std::chrono::milliseconds interval,
                                   Clock now)
    : emit_(std::move(emit)), interval_(interval), now_(std::move(now)) {}

void ProgressThrottle::operator()(const InstallProgress& progress) {
  const auto now = now_();
  if (progress.received) {
    const bool begins = *progress.received == 0;
    const bool ends = progress.total && *progress.total == *progress.received;
    // The first and last byte counts, and any change of step, always pass, so the bar starts,
    // finishes and switches at once. With a 100 ms interval, an update 40 ms after the last one
    // emitted for the same download is held.
    if (!begins && !ends && last_step_ == progress.step && now - last_at_ < interval_) {
      held_ = progress;
      return;
    }
  } else if (held_) {
    const InstallProgress held = *std::exchange(held_, std::nullopt);
    pass(held);
  }
  // A held update is dropped once a newer byte count for it passes.
  held_.reset();
  pass(progress);
  last_at_ = now;
}

void ProgressThrottle::pass(const InstallProgress& progress) {
  last_step_ = progress.step;
  emit_(progress);
}

}  // namespace kobrethun::gui
