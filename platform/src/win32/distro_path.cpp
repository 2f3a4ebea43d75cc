/*
 * Hands the host path to wsl_path and returns its result unchanged.
 */
#include "platform/distro_path.hpp"

namespace kobrethun::platform {

std::string distro_path(std::string_view host_path) {
  return wsl_path(host_path);
}

}  // namespace kobrethun::platform
