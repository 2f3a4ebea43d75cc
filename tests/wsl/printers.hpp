/*
 * Gives gtest a PrintTo overload for each runner result type, so a failed expectation prints field
 * values instead of raw bytes. The HostProbe printer reuses the overloads above for its status and
 * listing outputs.
 */
#pragma once

// Readable failure messages for the runner's result types.
#include <ostream>

#include "runtime_installer/wsl/distro.hpp"
#include "runtime_installer/wsl/host_probe.hpp"
#include "runtime_installer/wsl/wsl_runner.hpp"

namespace kobrethun {

inline void PrintTo(const WslOutput& o, std::ostream* os) {
  *os << "{stdout \"" << o.stdout_bytes << "\", stderr \"" << o.stderr_bytes << "\", code "
      << o.code << "}";
}

inline void PrintTo(const ToolOutput& o, std::ostream* os) {
  *os << "{code " << o.code << ", text \"" << o.text << "\"}";
}

// The state has no printer of its own, so it is shown as its underlying integer.
inline void PrintTo(const DistroQuery& q, std::ostream* os) {
  *os << "{ran " << q.ran << ", state " << static_cast<int>(q.state) << "}";
}

inline void PrintTo(const HostProbe& p, std::ostream* os) {
  *os << "{status ";
  PrintTo(p.status, os);
  *os << ", listing ";
  PrintTo(p.listing, os);
  *os << ", feature \"" << p.feature_text << "\", service \"" << p.service_text << "\", cbs "
      << p.cbs_restart_pending << ", wu " << p.wu_restart_required << "}";
}

}  // namespace kobrethun
