#pragma once

#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/progress.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kobrethun {

// "-d", DISTRO_NAME, "-u", "root", "--", the script, "--src", the bundle root; both paths as the
// distribution sees them.
std::vector<std::string> provisioner_args(const std::filesystem::path& extraction_dir);

// provisioner.log in the given directory (the provisioner's work directory in the product).
std::filesystem::path provisioner_log_path(const std::filesystem::path& log_dir);

// How long the child may go on after its final marker before it is let go.
inline constexpr std::chrono::milliseconds PROVISION_EXIT_GRACE{10'000};

// Runs the bundle's provisioning script as root in the distribution and follows its progress
// lines, sending one ProvisionStep per step line as it arrives. Blocks without a time limit until
// the final marker or the child's end; the cancel flag is read before every read of the script's
// output and at least every few tens of milliseconds while the output is open and silent, and on
// cancel the child is let go, neither waited for nor killed. After the final marker the output is
// read and dropped until the child ends, for at most `exit_grace` (then the child is let go and
// the marker stands). Once the child has ended without a marker, its output is still read, for
// at most `exit_grace` (a process it left behind may hold it open), and then its exit status
// decides. A cancel in either wait still cancels.
// Its standard error goes straight to provisioner.log in log_dir, truncated first and never
// opened through a link; log_dir must be private to the current user or is made so.
EngineResult<void> run_provisioner(const std::filesystem::path& extraction_dir,
                                   const std::filesystem::path& log_dir, const ProgressSink& sink,
                                   const std::atomic<bool>& cancel,
                                   std::chrono::milliseconds exit_grace = PROVISION_EXIT_GRACE);

// The same with the log in the provisioner's work directory, temp_work_dir("provisioner").
EngineResult<void> run_provisioner(const std::filesystem::path& extraction_dir,
                                   const ProgressSink& sink, const std::atomic<bool>& cancel);

}  // namespace kobrethun
