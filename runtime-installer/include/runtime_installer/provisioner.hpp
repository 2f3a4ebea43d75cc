#pragma once

#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/progress.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace kobrethun {

// "-d", DISTRO_NAME, "-u", "root", "--", the script, "--src", the bundle root; both paths as the
// distribution sees them.
std::vector<std::string> provisioner_args(const std::filesystem::path& extraction_dir);

// provisioner.log in the given directory (the provisioner's work directory in the product).
std::filesystem::path provisioner_log_path(const std::filesystem::path& log_dir);

// Runs the bundle's provisioning script as root in the distribution and follows its progress
// lines, sending one ProvisionStep per step line as it arrives. Blocks without a time limit; the
// cancel flag is read before every read of the script's output, and on cancel the child is let
// go, neither waited for nor killed.
// Its standard error goes straight to provisioner.log in log_dir, truncated first.
EngineResult<void> run_provisioner(const std::filesystem::path& extraction_dir,
                                   const std::filesystem::path& log_dir, const ProgressSink& sink,
                                   const std::atomic<bool>& cancel);

// The same with the log in the provisioner's work directory, temp_work_dir("provisioner").
EngineResult<void> run_provisioner(const std::filesystem::path& extraction_dir,
                                   const ProgressSink& sink, const std::atomic<bool>& cancel);

}  // namespace kobrethun
