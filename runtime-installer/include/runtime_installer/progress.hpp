#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "runtime_installer/tagged_value.hpp"

namespace kobrethun {

// What the engine reports while it installs. The alternatives' order is fixed.
struct ProgressEvent : TaggedValue<ProgressEvent> {
  struct Download {
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    // The name of the file being fetched, so that callers can tell the image from the bundle.
    std::string file;
    friend bool operator==(const Download&, const Download&) = default;
  };
  struct Verifying {
    friend bool operator==(const Verifying&, const Verifying&) = default;
  };
  struct Importing {
    friend bool operator==(const Importing&, const Importing&) = default;
  };
  struct FirstBoot {
    friend bool operator==(const FirstBoot&, const FirstBoot&) = default;
  };
  struct ProvisionStep {
    std::string name;
    std::uint32_t index = 0;
    std::uint32_t total = 0;
    friend bool operator==(const ProvisionStep&, const ProvisionStep&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  using Value =
      std::variant<Download, Verifying, Importing, FirstBoot, ProvisionStep, Done, Failed>;
  Value value;

  template <typename Kind>
  requires std::is_constructible_v<Value, Kind&&> ProgressEvent(Kind&& kind)
      : value(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

// Lent to the engine for one run; an event reference is valid only during the call.
using ProgressSink = std::function<void(const ProgressEvent&)>;

// The engine's read of the flag: a plain atomic load.
inline bool cancel_requested(const std::atomic<bool>& cancel) {
  return cancel.load();
}

// No flag given means nothing can cancel.
inline bool cancel_requested(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel_requested(*cancel);
}

}  // namespace kobrethun
