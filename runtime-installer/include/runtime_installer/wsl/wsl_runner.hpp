#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime_installer/tagged_value.hpp"
#include "runtime_installer/wsl/wsl_error.hpp"

namespace kobrethun {

// The longest single wait of run_wsl for wsl.exe's exit; it wakes sooner when the child ends.
inline constexpr std::chrono::milliseconds WSL_POLL_INTERVAL{500};

// A wsl.exe run that exited.
struct WslOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t code = 0;
  friend bool operator==(const WslOutput&, const WslOutput&) = default;
};

// How a run_wsl call ended.
struct WslOutcome : TaggedValue<WslOutcome> {
  struct Exited {
    WslOutput output;
  };
  // The deadline passed and the child was told to terminate; its output is lost.
  struct TimedOut {};
  // The child did not start, or watching it failed.
  struct Failed {
    WslError error;
  };
  // The cancel flag was seen set while the child ran; it was told to terminate.
  struct Cancelled {};

  using Value = std::variant<Exited, TimedOut, Failed, Cancelled>;
  Value value;

  template <typename Kind>
  requires std::is_constructible_v<Value, Kind&&> WslOutcome(Kind&& kind)
      : value(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design
};

// Captured text of a short command: decoded stdout directly followed by decoded stderr.
struct ToolOutput {
  std::int32_t code = -1;  // -1 also when no exit code was obtained
  std::string text;
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// Runs wsl.exe with a deadline: asks for the exit at once, then waits for it at most `poll` at a
// time, waking as soon as the child ends. Blocks for at most the timeout. `poll` exists for
// tests; the product uses the default. With a cancel flag, the flag is read between the waits,
// at least every platform::CAPTURE_STOP_INTERVAL, as often as run_tool reads it.
WslOutcome run_wsl(const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
                   std::chrono::milliseconds poll = WSL_POLL_INTERVAL,
                   const std::atomic<bool>* cancel = nullptr);

// run_wsl with one argument; a time-out, cancel or failure gives code -1 and empty text.
ToolOutput wsl_capture(std::string_view argument, std::chrono::seconds timeout,
                       std::chrono::milliseconds poll = WSL_POLL_INTERVAL,
                       const std::atomic<bool>* cancel = nullptr);

// Runs a Windows tool to its end without a time limit, reading both outputs as it runs.
// A start, read or wait failure gives code -1 and empty text, and so does a cancel: with a cancel
// flag, the flag is read while the tool runs (as capture_output's stop check) and kills it.
ToolOutput run_tool(std::string_view program, const std::vector<std::string>& args,
                    const std::atomic<bool>* cancel = nullptr);

}  // namespace kobrethun
