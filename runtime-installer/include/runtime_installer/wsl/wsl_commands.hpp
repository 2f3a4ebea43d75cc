#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kobrethun {

// The distribution every install step uses; the name override only changes what the state query
// looks for.
inline constexpr std::string_view DISTRO_NAME = "kobrethun-ubuntu";

// Time limits of the wsl.exe calls.
inline constexpr std::chrono::seconds LIST_TIMEOUT{10};
inline constexpr std::chrono::seconds STATUS_TIMEOUT{15};
inline constexpr std::chrono::seconds IMPORT_TIMEOUT{900};
inline constexpr std::chrono::seconds BOOT_CHECK_TIMEOUT{120};
inline constexpr std::chrono::seconds TERMINATE_TIMEOUT{30};

// ["--import", DISTRO_NAME, location, image, "--version", "2"]
std::vector<std::string> import_args(std::string_view location_dir, std::string_view image_path);

// ["-d", name, "--", "true"]
std::vector<std::string> boot_check_args(std::string_view distro_name);

// ["--terminate", DISTRO_NAME]
std::vector<std::string> terminate_args();

}  // namespace kobrethun
