/*
 * Holds the WSL runner's error as a variant of three kinds, each carrying one detail string.
 */
#pragma once

#include <string>
#include <variant>

#include "runtime_installer/tagged_value.hpp"

namespace kobrethun {

// Error of the WSL command runner; it reaches EngineError only as text.
struct WslError : TaggedValue<WslError> {
  struct InvalidInput {
    std::string detail;
    friend bool operator==(const InvalidInput&, const InvalidInput&) = default;
  };
  struct WslUnavailable {
    std::string detail;
    friend bool operator==(const WslUnavailable&, const WslUnavailable&) = default;
  };
  struct WslStartFailed {
    std::string detail;
    friend bool operator==(const WslStartFailed&, const WslStartFailed&) = default;
  };

  using Value = std::variant<InvalidInput, WslUnavailable, WslStartFailed>;
  Value value;

  // Only kinds the variant can be built from are accepted, so a bare kind such as
  // WslUnavailable{...} converts implicitly wherever a WslError is expected.
  template <typename Kind>
  requires std::is_constructible_v<Value, Kind&&> WslError(Kind&& kind)
      : value(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

  // Equal only when both hold the same kind with the same detail.
  friend bool operator==(const WslError&, const WslError&) = default;
};

std::string wsl_error_message(const WslError& error);
std::string wsl_error_text(const WslError& error);

}  // namespace kobrethun
