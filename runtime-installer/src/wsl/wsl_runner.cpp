/*
 * Runs child processes and collects their exit code and output. run_wsl spawns wsl.exe and polls
 * it until it exits, the deadline passes, cancellation is requested, or the process can no longer
 * be queried, and it reports which of these happened as a WslOutcome. wsl_capture decodes that
 * output into a ToolOutput, and run_tool does the same for any program through the platform
 * capture helper.
 */
#include "runtime_installer/wsl/wsl_runner.hpp"

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "runtime_installer/progress.hpp"
#include "runtime_installer/wsl/console_decode.hpp"

#include <algorithm>
#include <functional>

namespace kobrethun {

namespace {

// The stdout text comes first, then the stderr text, joined with nothing between them.
std::string decode_both(std::string_view out, std::string_view err) {
  return decode_console_output(out) + decode_console_output(err);
}

}  // namespace

WslOutcome run_wsl(const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
                   std::chrono::milliseconds poll, const std::atomic<bool>* cancel) {
  // CREATE_NO_WINDOW is the Windows backend's business: every child starts without a console.
  auto started = platform::Process::spawn(platform::SpawnOptions("wsl.exe", args));
  if (!started) {
    return WslOutcome::Failed{WslError::WslUnavailable{"wsl is not installed on this host"}};
  }
  platform::Process& child = *started;
  const auto deadline = platform::MonotonicClock::now() + timeout;
  // With a cancel flag, the poll interval is capped at CAPTURE_STOP_INTERVAL, so a cancel request
  // is seen within that time.
  if (cancel != nullptr)
    poll = std::min(poll, platform::CAPTURE_STOP_INTERVAL);

  for (;;) {
    auto state = child.try_wait();
    if (!state) {
      // Nothing more can be learnt about this child: leave it be.
      child.release();
      return WslOutcome::Failed{WslError::WslStartFailed{"wsl timed out"}};
    }
    // Exit is checked before the cancel flag and the deadline, so a child that has finished is
    // reported as Exited even when cancellation or the timeout arrived at the same moment.
    if (state->has_value()) {
      WslOutput output;
      output.code = **state;
      // A read error keeps what came before it.
      output.stdout_bytes = child.stdout_pipe().read_to_end().bytes;
      output.stderr_bytes = child.stderr_pipe().read_to_end().bytes;
      return WslOutcome::Exited{std::move(output)};
    }
    if (cancel_requested(cancel)) {
      (void)child.terminate();
      return WslOutcome::Cancelled{};
    }
    const auto now = platform::MonotonicClock::now();
    if (now >= deadline) {
      (void)child.terminate();
      return WslOutcome::TimedOut{};
    }
    // Wakes the moment the child ends, so a quick command costs no idle wait.
    if (!child.wait_for(std::min<std::chrono::nanoseconds>(poll, deadline - now))) {
      child.release();
      return WslOutcome::Failed{WslError::WslStartFailed{"wsl timed out"}};
    }
  }
}

ToolOutput wsl_capture(std::string_view argument, std::chrono::seconds timeout,
                       std::chrono::milliseconds poll, const std::atomic<bool>* cancel) {
  const auto outcome = run_wsl({std::string(argument)}, timeout, poll, cancel);
  if (const auto* exited = outcome.get_if<WslOutcome::Exited>()) {
    return {exited->output.code,
            decode_both(exited->output.stdout_bytes, exited->output.stderr_bytes)};
  }
  // A timeout, a cancellation and a failure all give a default ToolOutput, and they cannot be told
  // apart here.
  return {};
}

ToolOutput run_tool(std::string_view program, const std::vector<std::string>& args,
                    const std::atomic<bool>* cancel) {
  auto child = platform::Process::spawn(platform::SpawnOptions(std::string(program), args));
  if (!child)
    return {};
  std::function<bool()> stop;
  // Without a flag, the stop function stays empty.
  if (cancel != nullptr)
    stop = [cancel] { return cancel_requested(*cancel); };
  auto captured = platform::capture_output(*child, stop);
  if (!captured)
    return {};
  return {captured->code, decode_both(captured->stdout_bytes, captured->stderr_bytes)};
}

}  // namespace kobrethun
