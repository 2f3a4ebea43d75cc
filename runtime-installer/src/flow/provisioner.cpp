#include "runtime_installer/provisioner.hpp"

#include "platform/distro_path.hpp"
#include "platform/process.hpp"
#include "runtime_installer/bundle_extract.hpp"
#include "runtime_installer/path_text.hpp"
#include "runtime_installer/provision_line.hpp"
#include "runtime_installer/provision_output.hpp"
#include "runtime_installer/state_paths.hpp"
#include "runtime_installer/wsl_commands.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

namespace kobrethun {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_SIZE = 4096;

EngineError wsl_failure(std::string detail) {
  return EngineError::Wsl{std::move(detail)};
}

// Nothing after a final marker is read. Closing our end first means a script that goes on
// printing gets a broken pipe instead of blocking on a full one while we wait for it.
void stop_reading_and_wait(platform::PipeReader& output, platform::Process& child) {
  output.close();
  (void)child.wait();
}

}  // namespace

std::vector<std::string> provisioner_args(const fs::path& extraction_dir) {
  const fs::path root = bundle_root(extraction_dir);
  const fs::path script = root / "install" / "wsl" / "provision-wsl.sh";
  std::vector<std::string> args = {"-d", std::string(DISTRO_NAME), "-u", "root", "--"};
  args.push_back(platform::distro_path(path_text(script)));
  args.push_back("--src");
  args.push_back(platform::distro_path(path_text(root)));
  return args;
}

fs::path provisioner_log_path(const fs::path& log_dir) {
  return log_dir / "provisioner.log";
}

EngineResult<void> run_provisioner(const fs::path& extraction_dir, const fs::path& log_dir,
                                   const ProgressSink& sink, const std::atomic<bool>& cancel) {
  const fs::path log = provisioner_log_path(log_dir);
  std::error_code ignored;
  fs::create_directories(log.parent_path(), ignored);
  {
    // Created or truncated here so that a failure is reported before anything starts; the child
    // then appends to the empty file.
    std::ofstream file(log, std::ios::binary | std::ios::trunc);
    if (!file) {
      const std::error_code ec(errno, std::generic_category());
      return std::unexpected(
          wsl_failure("the provisioner log file cannot be created: " + ec.message()));
    }
  }

  platform::SpawnOptions options("wsl.exe", provisioner_args(extraction_dir));
  options.stderr_target = platform::ToFile{log, true};
  auto started = platform::Process::spawn(options);
  if (!started)
    return std::unexpected(wsl_failure("the wsl executable could not be started"));
  platform::Process& child = *started;
  platform::PipeReader& output = child.stdout_pipe();
  if (!output.is_open()) {
    return std::unexpected(wsl_failure("the provisioner output pipe could not be opened"));
  }

  ProvisionLineCutter cutter;
  std::uint32_t last_step = 0;
  std::array<char, READ_SIZE> buffer{};
  while (true) {
    if (cancel_requested(cancel)) {
      output.close();
      child.release();
      return std::unexpected(EngineError::Cancelled{});
    }
    const auto n = output.read_some(buffer);
    if (!n || *n == 0)
      break;  // a read error counts as the end of the output
    for (const std::string& text : cutter.feed(std::string_view(buffer.data(), *n))) {
      const auto line = parse_provision_line(text);
      if (!line)
        continue;
      if (const auto* step = line->get_if<ProvisionLine::Step>()) {
        last_step = step->index;
        sink(ProgressEvent::ProvisionStep{step->title, step->index, step->total});
      } else if (line->get_if<ProvisionLine::Done>()) {
        stop_reading_and_wait(output, child);
        return {};
      } else if (const auto* failed = line->get_if<ProvisionLine::Failed>()) {
        stop_reading_and_wait(output, child);
        return std::unexpected(EngineError::Provision{failed->message, last_step});
      }
    }
  }

  // An unended last line is dropped unparsed: the exit code decides.
  const auto code = child.wait();
  if (!code)
    return std::unexpected(wsl_failure("the provisioner process could not be waited on"));
  if (*code != 0) {
    return std::unexpected(wsl_failure("the provisioner exited with code " + std::to_string(*code) +
                                       " without PROVISION-DONE (log: " + path_text(log) + ")"));
  }
  return {};
}

EngineResult<void> run_provisioner(const fs::path& extraction_dir, const ProgressSink& sink,
                                   const std::atomic<bool>& cancel) {
  return run_provisioner(extraction_dir, temp_work_dir("provisioner"), sink, cancel);
}

}  // namespace kobrethun
