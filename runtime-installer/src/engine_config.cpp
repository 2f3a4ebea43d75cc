/*
 * Gives the engine settings fixed at build time.
 */
#include "runtime_installer/engine_config.hpp"

#include "runtime_installer/build_config.hpp"

namespace kobrethun {

const EngineConfig& EngineConfig::compiled_in() {
  // Built once, on the first call, from the build_config constants; every caller shares it by
  // reference.
  static const EngineConfig config{
      .extra_ca_pem = build_config::EXTRA_CA_PEM,
      .image_feed_base = build_config::UBUNTU_IMAGE_BASE,
      .release_public_key = build_config::RELEASE_PUBLIC_KEY,
      .release_fingerprint = build_config::RELEASE_FINGERPRINT,
  };
  return config;
}

}  // namespace kobrethun
