#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "installer_gui/install_step.hpp"
#include "installer_gui/shell_api.hpp"
#include "runtime_installer/progress.hpp"

namespace kobrethun::gui {

// The payload of "install-progress". Absent fields are left out of the JSON.
struct InstallProgress {
  InstallStep step = InstallStep::Engine;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> provision_step;
  std::optional<std::uint32_t> provision_total;
  std::optional<std::uint64_t> received;
  std::optional<std::uint64_t> total;
  std::uint64_t completed_through = 0;

  friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};

// Keys in the page's declared order: step, detail, provisionStep, provisionTotal, received, total,
// completedThrough.
Json to_json(const InstallProgress& progress);

inline constexpr std::array<std::string_view, 7> PROVISION_STEP_TITLES = {
    "Checking the platform (systemd, cgroup v2, WSL)",
    "Installing packages from the Ubuntu archive",
    "Checking the runtime contract (podman \u2265 5, slirp4netns)",
    "Creating the runtime identities (kobrethun, kobrethunop, kobrethunbridge)",
    "Installing the runtime files (binaries, units, configs)",
    "Starting the runtime services",
    "Enforcing forced egress (nftables)",
};

std::optional<std::string> progress_detail(const ProgressEvent& event);

// How far one install run got. Only the arithmetic runs under the lock; nobody emits while
// holding it.
class StepTracker {
 public:
  struct Snapshot {
    std::uint64_t completed_through = 0;
    std::optional<InstallStep> current;
  };

  // Applies a mapped step and answers the new completedThrough.
  std::uint64_t update(InstallStep step);
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  Snapshot state_;
};

using ProgressEmitter = std::function<void(const InstallProgress&)>;

// The GUI's progress sink for one run: maps, tracks, emits exactly one payload per event.
class ProgressForwarder {
 public:
  ProgressForwarder(std::shared_ptr<StepTracker> tracker, const ProgressEmitter& emitter)
      : tracker_(std::move(tracker)), emitter_(&emitter) {}

  void forward_progress(const ProgressEvent& event) const;

  // A sink that borrows this forwarder; valid while the forwarder lives.
  ProgressSink sink() const {
    return [this](const ProgressEvent& event) { forward_progress(event); };
  }

 private:
  std::shared_ptr<StepTracker> tracker_;
  const ProgressEmitter* emitter_;
};

}  // namespace kobrethun::gui
