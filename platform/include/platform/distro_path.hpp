#pragma once

#include <string>
#include <string_view>

namespace kobrethun::platform {

// A Windows path as the distribution mounts the drives: C:\a\b becomes /mnt/c/a/b. Takes and
// gives UTF-8 text; the second character (normally the colon) is skipped whatever it is.
std::string wsl_path(std::string_view path);

// A host path's text as the distribution sees it: wsl_path on Windows; unchanged on POSIX, where
// the simulated distribution shares the host's file system.
std::string distro_path(std::string_view host_path);

}  // namespace kobrethun::platform
