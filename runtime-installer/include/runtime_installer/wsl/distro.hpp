#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_installer/wsl/wsl_error.hpp"
#include "runtime_installer/wsl/wsl_runner.hpp"

namespace kobrethun {

// The order is fixed. Absent also covers a listed distribution in any other state.
enum class DistroState { Running = 0, Stopped = 1, Absent = 2 };

struct DistroQuery {
  bool ran = false;  // wsl.exe answered the listing in time, whatever its exit code
  DistroState state = DistroState::Absent;
  friend bool operator==(const DistroQuery&, const DistroQuery&) = default;
};

// The override trimmed, or DISTRO_NAME when absent or blank; InvalidInput unless it is at most
// 64 bytes of ASCII letters, digits, '-', '.' and '_' beginning with a letter or digit.
std::expected<std::string, WslError> resolve_distro_name(std::optional<std::string_view> value);

// The name `distro_state` looks for: KOBRETHUN_WSL_DISTRO (read afresh) resolved as above.
std::expected<std::string, WslError> queried_distro_name();

// Asks `wsl.exe --list --verbose` for the distribution named by KOBRETHUN_WSL_DISTRO (read afresh
// each call) or DISTRO_NAME. An invalid override starts nothing and reports ran = false; so does
// a cancel flag seen set before or during the listing.
DistroQuery distro_state(std::chrono::milliseconds poll = WSL_POLL_INTERVAL,
                         const std::atomic<bool>* cancel = nullptr);

// The state of `name` in a verbose listing, or a "State: ..." line; nullopt when no line decides.
std::optional<DistroState> parse_distro_list(std::string_view text, std::string_view name);

}  // namespace kobrethun
