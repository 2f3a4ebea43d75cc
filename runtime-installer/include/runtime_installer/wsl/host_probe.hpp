#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_installer/wsl/wsl_runner.hpp"

namespace kobrethun {

// Evidence of the host's WSL 2 state. On the fast path only `status` is filled.
struct HostProbe {
  std::string feature_text;   // dism.exe query of the Virtual Machine Platform feature
  std::string service_text;   // sc.exe query of wslservice
  ToolOutput status;          // wsl.exe --status
  ToolOutput listing{0, ""};  // wsl.exe --list
  bool cbs_restart_pending = false;
  bool wu_restart_required = false;
  friend bool operator==(const HostProbe&, const HostProbe&) = default;
};

// The orders are fixed.
enum class HostReadiness { Ready = 0, RestartRequired = 1, WslMissing = 2 };
enum class FeatureState { Disabled = 0, Enabled = 1, Unknown = 2 };
enum class ServiceState { StoppedOrMissing = 0, Running = 1, Unknown = 2 };

// What WSL says when it is installed but not active, matched on lower-cased text in this order.
inline constexpr std::array<std::string_view, 6> NOT_ACTIVATED_MARKERS = {
    "not installed",
    "binary is missing",
    "virtual machine platform",
    "hypervisor has not been detected",
    "0x80370102",
    "0x8007139f",
};

// Only reads. A clean `wsl.exe --status` ends it at once; otherwise every query runs in turn.
// With a cancel flag, a flag seen set before a query or while one runs ends the probe there:
// what it holds then is partial, so the caller reads the flag before it trusts it.
HostProbe probe_host(std::chrono::milliseconds poll = WSL_POLL_INTERVAL,
                     const std::atomic<bool>* cancel = nullptr);

HostReadiness classify_host(const HostProbe& probe);

// The operator's wording of why a restart is needed: pending reasons, "; ", not-ready signs.
std::string restart_reasons(const HostProbe& probe);

// After a failed import or boot: when the text shows a not-activated marker and a fresh probe
// confirms a pending restart, the restart reasons of that probe.
std::optional<std::string> restart_required_after(
    std::string_view failure_text, std::chrono::milliseconds poll = WSL_POLL_INTERVAL);

bool wsl_not_activated(std::string_view text);
FeatureState parse_feature_state(std::string_view text);
ServiceState parse_service_state(std::string_view text);
bool reg_flag_set(std::string_view text);

}  // namespace kobrethun
