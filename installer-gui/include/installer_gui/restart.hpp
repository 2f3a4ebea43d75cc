#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "installer_gui/hidden_runner.hpp"

namespace kobrethun::gui {

inline constexpr std::string_view REBOOT_TASK_NAME = "KobreThunSetupReboot";
inline constexpr std::string_view RESTART_HINT =
    "If that is not possible, restart the machine yourself (e.g. from the Start menu) and re-open "
    "KobreThun Setup to continue.";

// Restarts Windows through a one-shot SYSTEM task; answers the page's message or error text.
std::expected<std::string, std::string> reboot_now(const HiddenRunner& run = run_hidden);

// The first line of a tool's output that is not blank, untrimmed; "unknown error" when none.
std::string first_output_line(std::string_view text);

}  // namespace kobrethun::gui
