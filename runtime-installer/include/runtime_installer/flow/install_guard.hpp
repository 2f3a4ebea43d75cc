#pragma once

#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/setup/state_paths.hpp"

#include <atomic>
#include <functional>
#include <utility>

namespace kobrethun {

// True from a successful install_preflight until release_install_flag; changed only by exchange.
inline std::atomic<bool> INSTALL_IN_PROGRESS{false};

// Holds an install flag and lets it go when it ends: on release(), on destruction, whichever is
// first. Move-only, so exactly one owner can let the flag go. An empty claim holds nothing.
class [[nodiscard]] InstallClaim {
 public:
  InstallClaim() = default;
  explicit InstallClaim(std::function<void()> release) : release_(std::move(release)) {}
  InstallClaim(InstallClaim&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  InstallClaim& operator=(InstallClaim&& other) noexcept {
    if (this != &other) {
      release();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  InstallClaim(const InstallClaim&) = delete;
  InstallClaim& operator=(const InstallClaim&) = delete;
  ~InstallClaim() { release(); }

  void release() {
    if (auto release = std::exchange(release_, nullptr))
      release();
  }
  bool held() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

// Claims the process-wide install flag; refused when another install holds it. Before an install
// with no setup record, clears what an earlier unfinished install left in the state root. The
// claim calls release_install_flag when it ends.
EngineResult<InstallClaim> install_preflight();
// Same, with the purge's pauses going through `sleep`.
EngineResult<InstallClaim> install_preflight(const SleepFunction& sleep);

// Always clears the flag; safe to call when it is already clear. Also frees a flag whose claim
// was lost with a thread that stopped abnormally.
void release_install_flag();

}  // namespace kobrethun
