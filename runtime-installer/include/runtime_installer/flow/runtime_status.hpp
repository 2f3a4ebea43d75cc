#pragma once

#include "runtime_installer/wsl/wsl_runner.hpp"

#include <chrono>
#include <string>
#include <variant>

#include "runtime_installer/tagged_value.hpp"

namespace kobrethun {

// What is installed. The alternatives' order is fixed.
struct RuntimeState : TaggedValue<RuntimeState> {
  struct NotInstalled {
    friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
  };
  struct Installed {
    std::string bundle_version;
    std::string distro;
    friend bool operator==(const Installed&, const Installed&) = default;
  };
  // A registered distribution without a readable setup record: an install that did not finish.
  struct PartialInstall {
    friend bool operator==(const PartialInstall&, const PartialInstall&) = default;
  };

  // Not installed yet: an install of this installer stopped after importing the distribution, and
  // the next install continues it.
  struct InterruptedInstall {
    friend bool operator==(const InterruptedInstall&, const InterruptedInstall&) = default;
  };

  using Value = std::variant<NotInstalled, Installed, PartialInstall, InterruptedInstall>;
  Value value;

  template <typename Kind>
  requires std::is_constructible_v<Value, Kind&&> RuntimeState(Kind&& kind)
      : value(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

  friend bool operator==(const RuntimeState&, const RuntimeState&) = default;
};

struct RuntimeStatus {
  RuntimeState state = RuntimeState::NotInstalled{};
  // wsl.exe answered the distribution listing in time (and a name override, if set, is valid).
  bool engine_present = false;
  friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

// Never fails: the record and the distribution listing each fold into the state. Takes no lock,
// so it may run beside an install. `poll` exists for tests.
RuntimeStatus runtime_status(std::chrono::milliseconds poll = WSL_POLL_INTERVAL);

}  // namespace kobrethun
