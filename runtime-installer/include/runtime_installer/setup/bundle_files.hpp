#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime_installer/bundle_version.hpp"

namespace kobrethun {

// The files the server publishes side by side below the base URL.
inline constexpr std::string_view BUNDLE_TARBALL_NAME = "kobrethun-1.3.5.tar.gz";
inline constexpr std::string_view SHA256SUMS_NAME = "SHA256SUMS";
inline constexpr std::string_view SHA256SUMS_SIGNATURE_NAME = "SHA256SUMS.asc";
inline constexpr std::string_view MANIFEST_NAME = "manifest.json";
inline constexpr std::string_view MANIFEST_SIGNATURE_NAME = "manifest.json.asc";

// The tarball holds the bundle below this directory.
inline constexpr std::string_view BUNDLE_TOP_DIRECTORY = "kobrethun-1.3.5";

static_assert(BUNDLE_TARBALL_NAME.substr(10, BUNDLE_VERSION.size()) == BUNDLE_VERSION &&
              BUNDLE_TOP_DIRECTORY.substr(10) == BUNDLE_VERSION);

// The five bundle files, in download order; each is the last segment of its URL and its name in
// the work directory.
inline std::vector<std::string> bundle_file_names() {
  return {std::string(BUNDLE_TARBALL_NAME), std::string(SHA256SUMS_NAME),
          std::string(SHA256SUMS_SIGNATURE_NAME), std::string(MANIFEST_NAME),
          std::string(MANIFEST_SIGNATURE_NAME)};
}

}  // namespace kobrethun
