#pragma once

#include "platform/process.hpp"

// What both backends' capture_output do when it has a stop check.
namespace kobrethun::platform {

// Kills the child of a stopped capture; its owner reaps it.
inline std::unexpected<std::error_code> stop_capture(Process& process) {
  (void)process.terminate();
  return std::unexpected(std::make_error_code(std::errc::operation_canceled));
}

// Waits for the child's exit, asking `stop` between waits; without a stop check, without limit.
inline std::expected<std::int32_t, std::error_code> wait_unless_stopped(
    Process& process, const std::function<bool()>& stop) {
  if (!stop)
    return process.wait();
  for (;;) {
    if (stop())
      return stop_capture(process);
    auto state = process.wait_for(CAPTURE_STOP_INTERVAL);
    if (!state)
      return std::unexpected(state.error());
    if (*state)
      return **state;
  }
}

}  // namespace kobrethun::platform
