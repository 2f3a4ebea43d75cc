/*
 * Maps install steps to the names the page uses and back, through one table indexed by the step's
 * ordinal.
 */
#include "installer_gui/install_step.hpp"

#include <array>

namespace kobrethun::gui {

namespace {

// The order must match InstallStep's ordinals, because an index is both the lookup key and the
// value cast back to the enum.
constexpr std::array<std::string_view, 12> NAMES = {
    "engine",  "image",     "import",       "bundle", "verify", "boot",
    "extract", "provision", "verifyChecks", "done",   "failed", "awaitingReboot",
};

}  // namespace

std::string_view step_name(InstallStep step) {
  // at() throws for an ordinal past the table.
  return NAMES.at(ordinal(step));
}

std::optional<InstallStep> step_from_name(std::string_view name) {
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    if (NAMES[i] == name)
      return static_cast<InstallStep>(i);
  }
  return std::nullopt;
}

}  // namespace kobrethun::gui
