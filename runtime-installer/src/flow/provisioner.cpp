#include "runtime_installer/flow/provisioner.hpp"

#include "platform/distro_path.hpp"
#include "platform/durable_file.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "runtime_installer/flow/bundle_extract.hpp"
#include "runtime_installer/setup/provision_line.hpp"
#include "runtime_installer/flow/provision_output.hpp"
#include "runtime_installer/setup/state_paths.hpp"
#include "runtime_installer/text/text.hpp"
#include "runtime_installer/wsl/wsl_commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

namespace kobrethun {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_SIZE = 4096;
// How often the child and the cancel flag are looked at while the output is silent or the script
// is waited for.
constexpr std::chrono::milliseconds EXIT_POLL{20};

EngineError wsl_failure(std::string detail) {
  return EngineError::Wsl{std::move(detail)};
}

enum class AfterMarker { Ended, LetGo, Cancelled };

// After the final marker the script may still print (a summary, a trailing echo): its output is
// drained so that it does not die of a broken pipe, until the child ends. The end of the output
// does not count as the end: a service started in the background may hold the pipe for good.
AfterMarker drain_until_exit(platform::PipeReader& output, platform::Process& child,
                             const std::atomic<bool>& cancel, std::chrono::milliseconds grace) {
  const auto deadline = platform::MonotonicClock::now() + grace;
  std::array<char, READ_SIZE> discard{};
  while (true) {
    if (cancel_requested(cancel)) {
      output.close();
      child.release();
      return AfterMarker::Cancelled;
    }
    const auto code = child.try_wait();
    if (!code || code->has_value())
      return AfterMarker::Ended;  // a failed wait cannot undo the marker
    const auto now = platform::MonotonicClock::now();
    if (now >= deadline) {
      output.close();
      child.release();
      return AfterMarker::LetGo;
    }
    const auto slice =
        std::min(EXIT_POLL, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (!output.is_open()) {
      // Nothing left to drain: the wait returns the moment the child ends.
      if (const auto ended = child.wait_for(slice); !ended || ended->has_value())
        return AfterMarker::Ended;
      continue;
    }
    const auto readable = output.wait_readable(slice);
    if (!readable) {
      output.close();
      continue;
    }
    if (*readable) {
      const auto n = output.read_some(discard);
      if (!n || *n == 0)
        output.close();
    }
  }
}

// The script closed its output without a final marker: its exit status decides, and a cancel
// still counts while it runs on.
EngineResult<std::int32_t> wait_for_exit(platform::Process& child,
                                         const std::atomic<bool>& cancel) {
  while (true) {
    if (cancel_requested(cancel)) {
      child.release();
      return std::unexpected(EngineError::Cancelled{});
    }
    const auto ended = child.wait_for(EXIT_POLL);
    if (!ended)
      return std::unexpected(wsl_failure("the provisioner process could not be waited on"));
    if (ended->has_value())
      return **ended;
  }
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
                                   const ProgressSink& sink, const std::atomic<bool>& cancel,
                                   std::chrono::milliseconds exit_grace) {
  const fs::path log = provisioner_log_path(log_dir);
  // A private directory keeps the log from being swapped between this open and the child's.
  if (auto made = make_private_work_dir(log_dir); !made) {
    return std::unexpected(wsl_failure("the provisioner log file cannot be created: " +
                                       std::get<EngineError::State>(made.error().value).detail));
  }
  // Created or truncated here, never through a link, so that a failure is reported before
  // anything starts; the child then appends to the empty file.
  if (auto created = platform::create_or_truncate_regular_file(log); !created) {
    return std::unexpected(
        wsl_failure("the provisioner log file cannot be created: " + created.error().message()));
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
  // The output is waited on in slices, so that the cancel flag and the child's end are looked at
  // while it stays open and silent: a process the script left in the background may hold it for
  // good. Once the child has ended, what it wrote is still read, for at most `exit_grace`, and
  // then its exit status decides.
  std::optional<std::int32_t> exit_code;
  std::optional<platform::MonotonicClock::time_point> deadline;
  while (true) {
    if (cancel_requested(cancel)) {
      output.close();
      child.release();
      return std::unexpected(EngineError::Cancelled{});
    }
    if (!exit_code) {
      const auto ended = child.try_wait();
      if (!ended)
        return std::unexpected(wsl_failure("the provisioner process could not be waited on"));
      if (ended->has_value()) {
        exit_code = **ended;
        deadline = platform::MonotonicClock::now() + exit_grace;
      }
    }
    auto slice = EXIT_POLL;
    if (deadline) {
      const auto now = platform::MonotonicClock::now();
      if (now >= *deadline)
        break;
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    const auto readable = output.wait_readable(slice);
    if (!readable)
      break;  // a failed wait, like a read error, counts as the end of the output
    if (!*readable)
      continue;
    const auto n = output.read_some(buffer);
    if (!n || *n == 0)
      break;
    for (const std::string& text : cutter.feed(std::string_view(buffer.data(), *n))) {
      const auto line = parse_provision_line(text);
      if (!line)
        continue;
      if (const auto* step = line->get_if<ProvisionLine::Step>()) {
        last_step = step->index;
        sink(ProgressEvent::ProvisionStep{step->title, step->index, step->total});
      } else if (line->get_if<ProvisionLine::Done>()) {
        if (drain_until_exit(output, child, cancel, exit_grace) == AfterMarker::Cancelled)
          return std::unexpected(EngineError::Cancelled{});
        return {};
      } else if (const auto* failed = line->get_if<ProvisionLine::Failed>()) {
        if (drain_until_exit(output, child, cancel, exit_grace) == AfterMarker::Cancelled)
          return std::unexpected(EngineError::Cancelled{});
        return std::unexpected(EngineError::Provision{failed->message, last_step});
      }
    }
  }
  output.close();

  // An unended last line is dropped unparsed: the exit code decides.
  const auto code = exit_code ? EngineResult<std::int32_t>(*exit_code) : wait_for_exit(child, cancel);
  if (!code)
    return std::unexpected(code.error());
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
