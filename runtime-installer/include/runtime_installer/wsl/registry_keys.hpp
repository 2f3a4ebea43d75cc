#pragma once

#include <string_view>

namespace kobrethun {

// The keys whose flag says Windows waits for a restart: queried by the host probe with reg.exe
// and answered by the simulated reg.exe, so both must name them alike.
inline constexpr std::string_view CBS_REBOOT_PENDING_KEY =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\Server";
inline constexpr std::string_view WU_REBOOT_REQUIRED_KEY =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto "
    "Update\\RebootRequired";

}  // namespace kobrethun
