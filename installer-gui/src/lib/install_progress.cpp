/*
 * Bridges engine progress events to the installer page. ProgressForwarder maps each event variant
 * to an InstallStep and its counters, and records that step in the shared StepTracker to get the
 * completed-through mark. It then adds the text from progress_detail and passes the payload to the
 * emitter. to_json writes out only the fields that are set. StepTracker guards its state with a
 * mutex, so update and snapshot may be called from different threads.
 */
#include "installer_gui/install_progress.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include "runtime_installer/setup/checksum_list.hpp"
#include "runtime_installer/text/text.hpp"

namespace kobrethun::gui {

// Unset optional fields are left out rather than written as null, while completedThrough is always
// present.
Json to_json(const InstallProgress& p) {
  Json out = Json::object();
  out["step"] = step_name(p.step);
  // Engine texts carry tool output; the page must always get valid UTF-8.
  if (p.detail)
    out["detail"] = utf8_lossy(*p.detail);
  if (p.provision_step)
    out["provisionStep"] = *p.provision_step;
  if (p.provision_total)
    out["provisionTotal"] = *p.provision_total;
  if (p.received)
    out["received"] = *p.received;
  if (p.total)
    out["total"] = *p.total;
  out["completedThrough"] = p.completed_through;
  return out;
}

std::optional<std::string> progress_detail(const ProgressEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ProgressEvent::Download>) {
          // A known non-zero total shows both counts, e.g. "512 / 2048 bytes". A missing or zero
          // total shows "512 bytes" only, so the page never gets a total of zero.
          if (e.total && *e.total != 0) {
            return std::to_string(e.received) + " / " + std::to_string(*e.total) + " bytes";
          }
          return std::to_string(e.received) + " bytes";
        } else if constexpr (std::is_same_v<E, ProgressEvent::Verifying>) {
          return "verifying the signature (embedded release key), SHA256, and manifest\u2026";
        } else if constexpr (std::is_same_v<E, ProgressEvent::Importing>) {
          return "importing the distro (wsl --import)\u2026";
        } else if constexpr (std::is_same_v<E, ProgressEvent::FirstBoot>) {
          return "first boot\u2026";
        } else if constexpr (std::is_same_v<E, ProgressEvent::ProvisionStep>) {
          // index is 1-based. When in range it picks that step's title (index 2 gives the second
          // title); otherwise the step's name is used as its own title. Index 0 fails the first
          // test, so index - 1 never wraps.
          const std::string title = e.index >= 1 && e.index <= PROVISION_STEP_TITLES.size()
                                        ? std::string(PROVISION_STEP_TITLES[e.index - 1])
                                        : e.name;
          return e.name + " \u2014 " + title;
        } else if constexpr (std::is_same_v<E, ProgressEvent::Done>) {
          return "done";
        } else {
          // Event types not listed above give no detail line.
          return std::nullopt;
        }
      },
      event.value);
}

// Returns the highest step ordinal reached so far, and that mark only moves forward: a late event
// for an earlier step never lowers it. Failed leaves both the mark and the current step untouched,
// so the page still shows how far the install got.
std::uint64_t StepTracker::update(InstallStep step) {
  std::lock_guard lock(mutex_);
  switch (step) {
    case InstallStep::Done:
      // One past "done", so the page counts the done row as finished too.
      state_.completed_through = ordinal(InstallStep::Done) + 1;
      break;
    case InstallStep::Failed:
      break;
    default:
      state_.completed_through = std::max(state_.completed_through, ordinal(step));
      state_.current = step;
      break;
  }
  return state_.completed_through;
}

StepTracker::Snapshot StepTracker::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Mapping, tracking and emitting happen in that order, so the completedThrough sent with a payload
// already counts that payload's own step.
void ProgressForwarder::forward_progress(const ProgressEvent& event) const {
  InstallProgress payload;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ProgressEvent::Download>) {
          // A run over an installed runtime has no import, so only the file name tells them apart.
          payload.step = e.file == IMAGE_FILE_NAME ? InstallStep::Image : InstallStep::Bundle;
          payload.received = e.received;
          payload.total = e.total;
        } else if constexpr (std::is_same_v<E, ProgressEvent::Verifying>) {
          payload.step = InstallStep::Verify;
        } else if constexpr (std::is_same_v<E, ProgressEvent::Importing>) {
          payload.step = InstallStep::Import;
        } else if constexpr (std::is_same_v<E, ProgressEvent::FirstBoot>) {
          payload.step = InstallStep::Boot;
        } else if constexpr (std::is_same_v<E, ProgressEvent::ProvisionStep>) {
          payload.step = InstallStep::Provision;
          payload.provision_step = e.index;
          payload.provision_total = e.total;
        } else if constexpr (std::is_same_v<E, ProgressEvent::Done>) {
          payload.step = InstallStep::Done;
        } else {
          // Any other variant is reported as the Failed step, which the tracker ignores.
          payload.step = InstallStep::Failed;
        }
      },
      event.value);
  payload.completed_through = tracker_->update(payload.step);
  payload.detail = progress_detail(event);
  (*emitter_)(payload);
}

}  // namespace kobrethun::gui
