#pragma once

#include "runtime_installer/flow/bundle_extract.hpp"
#include "runtime_installer/engine_config.hpp"
#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/progress.hpp"
#include "runtime_installer/wsl/wsl_runner.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace kobrethun {

// A smaller download means the feed served an error page or a stub, not an image.
inline constexpr std::uint64_t MIN_IMAGE_BYTES = 104857600;
// Lets systemd come up in the restarted distribution before the second provisioning run.
inline constexpr std::chrono::seconds SYSTEMD_RESTART_PAUSE{5};

// What the product compiles in and tests replace: endpoints and trust, the programs run, and the
// waits between polls. The product uses the defaults.
struct InstallSettings {
  EngineConfig config = EngineConfig::compiled_in();
  std::chrono::milliseconds wsl_poll = WSL_POLL_INTERVAL;
  std::chrono::nanoseconds restart_pause = SYSTEMD_RESTART_PAUSE;
  TarRun tar;
};

// The whole install flow, blocking: host check, distribution, image (fresh install only), bundle
// download and verification, first boot, extraction, provisioning, setup record. The cancel flag
// is read before each bundle file, between download reads and between provisioning reads.
EngineResult<void> install_sequence(const ProgressSink& sink, const std::atomic<bool>& cancel,
                                    std::string_view base_url,
                                    const InstallSettings& settings = {});

// install_sequence, then exactly one closing event: Done, or Failed with the error's text.
EngineResult<void> run_install(const ProgressSink& sink, const std::atomic<bool>& cancel,
                               std::string_view base_url, const InstallSettings& settings = {});

}  // namespace kobrethun
