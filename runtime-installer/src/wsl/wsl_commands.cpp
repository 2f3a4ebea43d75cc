/*
 * Builds WSL argument lists for three commands: importing an image as a version-2 distribution
 * named DISTRO_NAME, a boot check that runs `true` inside a distribution, and terminating
 * DISTRO_NAME.
 */
#include "runtime_installer/wsl/wsl_commands.hpp"

namespace kobrethun {

std::vector<std::string> import_args(std::string_view location_dir, std::string_view image_path) {
  return {"--import",
          std::string(DISTRO_NAME),
          std::string(location_dir),
          std::string(image_path),
          "--version",
          "2"};
}

std::vector<std::string> boot_check_args(std::string_view distro_name) {
  return {"-d", std::string(distro_name), "--", "true"};
}

std::vector<std::string> terminate_args() {
  return {"--terminate", std::string(DISTRO_NAME)};
}

}  // namespace kobrethun
