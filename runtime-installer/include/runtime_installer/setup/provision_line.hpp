#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime_installer/tagged_value.hpp"

namespace kobrethun {

// The state a step line reports. The order is fixed.
enum class ProvisionStatus : std::uint8_t { Running = 0, Ok = 1, Failed = 2, Skipped = 3 };

// One recognised line of the provisioning script's standard output.
struct ProvisionLine : TaggedValue<ProvisionLine> {
  struct Step {
    std::string title;
    std::uint32_t index = 0;
    std::uint32_t total = 0;
    ProvisionStatus status = ProvisionStatus::Running;
    friend bool operator==(const Step&, const Step&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  using Value = std::variant<Step, Done, Failed>;
  Value value;

  template <typename Kind>
  requires std::is_constructible_v<Value, Kind&&> ProvisionLine(Kind&& kind)
      : value(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

  friend bool operator==(const ProvisionLine&, const ProvisionLine&) = default;
};

// Reads one output line (its line end may still be attached); none for anything that is not a
// well-formed marker, which the caller ignores.
std::optional<ProvisionLine> parse_provision_line(std::string_view line);

}  // namespace kobrethun
