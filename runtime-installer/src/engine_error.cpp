/*
 * Turns each kind of EngineError into the text shown to the operator, by visiting its variant with
 * one lambda per kind.
 */
#include "runtime_installer/engine_error.hpp"

#include <string>
#include <type_traits>

namespace kobrethun {

namespace {

// Merges the lambdas into one callable whose call operators overload each other, so std::visit
// picks the one matching the held kind.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Aggregate deduction over a pack needs clang 17; the guide serves clang 16 (the fuzz build).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string engine_error_message(const EngineError& error) {
  using E = EngineError;
  // Each kind needs a matching lambda or the visit does not compile. All lambdas must return the
  // same type: the ones that only return a literal name std::string, or they would return a char
  // pointer.
  return std::visit(
      Overloaded{
          [](const E::EngineMissing&) -> std::string {
            return "WSL2 is not installed on this host. Install it from an elevated terminal with "
                   "`wsl --install --no-distribution` (Microsoft official source), then retry. "
                   "This app does not elevate itself.";
          },
          [](const E::RebootPending& e) -> std::string {
            // The kind's reasons text sits inside the parenthesis of the fixed wording.
            return "WSL is installed \u2014 a restart is required to finish the setup (a Windows "
                   "restart is pending and WSL2 is not yet activated: " +
                   e.reasons +
                   "). Restart the machine, then re-open KobreThun Setup (or re-run this "
                   "installer) \u2014 it resumes automatically where it stopped.";
          },
          [](const E::Image& e) { return "Ubuntu WSL image: " + e.detail; },
          [](const E::Download& e) { return "download failed: " + e.detail; },
          [](const E::Verify& e) { return "bundle verification failed: " + e.detail; },
          [](const E::Extract& e) { return "bundle extraction failed: " + e.detail; },
          [](const E::Wsl& e) { return "wsl step failed: " + e.detail; },
          [](const E::DistroWithoutRecord&) -> std::string {
            return "a WSL distro named kobrethun-ubuntu is already registered but has no "
                   "KobreThun setup record. Uninstall the KobreThun runtime (this also "
                   "unregisters the distro) and retry.";
          },
          [](const E::Provision& e) {
            // Step 3 with message "x" gives "provisioning step 3 failed: x".
            return "provisioning step " + std::to_string(e.step) + " failed: " + e.message;
          },
          [](const E::Cancelled&) -> std::string { return "install cancelled by the operator"; },
          [](const E::State& e) { return "setup state: " + e.detail; },
          [](const E::Refused& e) { return e.detail; },
      },
      error.value);
}

}  // namespace kobrethun
