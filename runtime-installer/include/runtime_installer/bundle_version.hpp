#pragma once

namespace kobrethun {

// The runtime bundle this installer carries; names the tarball and the extraction directory.
inline constexpr char BUNDLE_VERSION[] = "1.3.5";

}  // namespace kobrethun
