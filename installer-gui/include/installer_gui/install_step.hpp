#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kobrethun::gui {

// The page's step model. The ordinal is the position: the page treats every step below
// completedThrough as finished, so never reorder.
enum class InstallStep : std::uint8_t {
  Engine,
  Image,
  Import,
  Bundle,
  Verify,
  Boot,
  Extract,
  Provision,
  VerifyChecks,
  Done,
  Failed,
  AwaitingReboot,
};

inline constexpr std::uint64_t ordinal(InstallStep step) {
  return static_cast<std::uint64_t>(step);
}

// The step's JSON string, as the page compares it.
std::string_view step_name(InstallStep step);

std::optional<InstallStep> step_from_name(std::string_view name);

}  // namespace kobrethun::gui
