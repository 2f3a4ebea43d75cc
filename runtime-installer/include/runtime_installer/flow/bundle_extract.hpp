#pragma once

#include "runtime_installer/engine_error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kobrethun::platform {
class PipeReader;
}

namespace kobrethun {

// How one tar run ended.
struct TarOutcome {
  struct Exited {
    std::int32_t code = 0;
    std::string stderr_text;  // UTF-8, invalid sequences replaced
    friend bool operator==(const Exited&, const Exited&) = default;
  };
  // No exit status: the budget ran out, the state query failed, or tar never started.
  struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };

  std::variant<Exited, TimedOut> value;

  friend bool operator==(const TarOutcome&, const TarOutcome&) = default;
};

inline constexpr std::chrono::seconds TAR_BUDGET{900};
inline constexpr std::chrono::milliseconds TAR_POLL_INTERVAL{200};

// The tar program and its budget; tests shorten the budget or name a stand-in.
struct TarRun {
  std::string program = "tar";
  std::chrono::milliseconds budget = TAR_BUDGET;
};

// "-xzf", tarball, "-C", destination. tar's defaults already refuse members that would land
// outside the destination (".." and absolute names), so nothing more is passed.
std::vector<std::string> tar_args(std::string_view tarball, std::string_view destination);

// Runs tar to its end or until the budget runs out. Never fails otherwise.
TarOutcome extract_bundle(const std::vector<std::string>& args, const TarRun& run = {});

// Drains tar's error output to its end and decodes it.
std::string tar_stderr_reader(platform::PipeReader pipe);

// The extraction directory joined with kobrethun-{BUNDLE_VERSION}.
std::filesystem::path bundle_root(const std::filesystem::path& extraction_dir);

// What the provisioning needs after extraction, in a fixed order.
std::vector<std::filesystem::path> required_bundle_files(
    const std::filesystem::path& extraction_dir, const std::filesystem::path& work_dir);

// The required files that are not there as tar made them: below each a chain of real folders
// of ours or root's that nobody else may write to (the manifest from the work directory, the
// others from the extraction directory), and at its place a regular file of ours or root's, or a
// link that resolves, inside that directory and below such folders, to one. A directory counts
// as missing.
std::vector<std::filesystem::path> missing_bundle_files(const std::filesystem::path& extraction_dir,
                                                        const std::filesystem::path& work_dir);

// The extraction step's verdict: the files decide, tar's status only shapes the texts. On
// success, the warning line to write (without its line feed) when tar exited non-zero.
EngineResult<std::optional<std::string>> judge_extraction(
    const TarOutcome& outcome, std::span<const std::filesystem::path> missing);

// The whole extraction step: move an old extraction directory aside within its private parent
// (one that cannot be moved fails the step before tar runs, naming it), create a new private one
// where nothing may be yet, run tar on the tarball, remove the old one (a failure is a warning
// line on standard error, and the next run removes it first), check the required files, and
// write the warning line to standard error when one is due.
EngineResult<void> extract_bundle_step(const std::filesystem::path& tarball,
                                       const std::filesystem::path& extraction_dir,
                                       const std::filesystem::path& work_dir,
                                       const TarRun& run = {});

}  // namespace kobrethun
