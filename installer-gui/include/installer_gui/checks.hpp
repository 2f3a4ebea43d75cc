#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "installer_gui/shell_api.hpp"

namespace kobrethun::gui {

struct CheckLine {
  std::string name;
  std::string state;  // "pass", "skip" or "fail"
  std::string detail;

  friend bool operator==(const CheckLine&, const CheckLine&) = default;
};

struct VerifySummary {
  std::vector<CheckLine> lines;
  bool all_pass = false;
};

Json to_json(const VerifySummary& summary);

inline constexpr std::uint16_t WORKSPACE_BRIDGE_PORT = 18083;
inline constexpr std::uint16_t POLICY_SERVICE_PORT = 18082;
inline constexpr std::chrono::milliseconds LOOPBACK_PROBE_TIMEOUT{2000};

// Where the two loopback services are probed; tests move them off the fixed ports.
struct ProbeTargets {
  std::uint16_t bridge_port = WORKSPACE_BRIDGE_PORT;
  std::uint16_t policy_port = POLICY_SERVICE_PORT;
  std::chrono::milliseconds timeout = LOOPBACK_PROBE_TIMEOUT;
};

// The done screen's check list: the provisioning steps, the security gate, two live probes.
VerifySummary verify_summary(const ProbeTargets& targets = {});

}  // namespace kobrethun::gui
