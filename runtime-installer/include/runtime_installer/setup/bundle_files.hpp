#pragma once

#include <string_view>

#include "runtime_installer/bundle_version.hpp"

namespace kobrethun {

// The files the server publishes side by side below the base URL (bundle_file_names lists
// all five in download order).
inline constexpr std::string_view BUNDLE_TARBALL_NAME = "kobrethun-1.3.5.tar.gz";
inline constexpr std::string_view SHA256SUMS_NAME = "SHA256SUMS";
inline constexpr std::string_view SHA256SUMS_SIGNATURE_NAME = "SHA256SUMS.asc";
inline constexpr std::string_view MANIFEST_NAME = "manifest.json";
inline constexpr std::string_view MANIFEST_SIGNATURE_NAME = "manifest.json.asc";

// The tarball holds the bundle below this directory.
inline constexpr std::string_view BUNDLE_TOP_DIRECTORY = "kobrethun-1.3.5";

static_assert(BUNDLE_TARBALL_NAME.substr(10, BUNDLE_VERSION.size()) == BUNDLE_VERSION &&
              BUNDLE_TOP_DIRECTORY.substr(10) == BUNDLE_VERSION);

}  // namespace kobrethun
