#pragma once

#include <string_view>

namespace kobrethun {

// The runtime bundle this installer installs; it names the tarball's top directory too.
inline constexpr std::string_view BUNDLE_VERSION = "1.3.5";

}  // namespace kobrethun
