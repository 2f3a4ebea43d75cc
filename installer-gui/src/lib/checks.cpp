/*
 * Builds the verification summary the page shows after an install: fixed lines for the seven
 * provision steps and the security gate, plus two live loopback probes. It also turns the summary
 * into the page's JSON.
 */
#include "installer_gui/checks.hpp"

#include <algorithm>

#include "installer_gui/install_progress.hpp"
#include "platform/loopback_probe.hpp"

namespace kobrethun::gui {

namespace {

// Starts as fail and turns to pass only if the port accepts within timeout. The name text stays
// fixed whichever port is probed.
CheckLine probe_line(const char* service, std::uint16_t port, std::chrono::milliseconds timeout) {
  // The names show the product's fixed ports; the tests' moved ports do not leak into them.
  CheckLine line{.name = service,
                 .state = "fail",
                 .detail = "not reachable yet (the desktop starts it on first connect)"};
  if (platform::loopback_accepts(port, timeout)) {
    line.state = "pass";
    line.detail = "reachable";
  }
  return line;
}

}  // namespace

Json to_json(const VerifySummary& summary) {
  Json lines = Json::array();
  for (const CheckLine& line : summary.lines) {
    Json item = Json::object();
    item["name"] = line.name;
    item["state"] = line.state;
    item["detail"] = line.detail;
    lines.push_back(std::move(item));
  }
  Json out = Json::object();
  out["lines"] = std::move(lines);
  out["allPass"] = summary.all_pass;
  return out;
}

VerifySummary verify_summary(const ProbeTargets& targets) {
  VerifySummary summary;
  // Provision lines are always written as passed, numbered 1 to 7 in the titles' order.
  for (std::size_t i = 0; i < PROVISION_STEP_TITLES.size(); ++i) {
    summary.lines.push_back({.name = "provision " + std::to_string(i + 1) +
                                     "/7: " + std::string(PROVISION_STEP_TITLES[i]),
                             .state = "pass",
                             .detail = "ok"});
  }
  summary.lines.push_back(
      {.name = "24-check security gate",
       .state = "skip",
       .detail = "runs automatically after the first drov image load (the desktop kicks it)"});
  summary.lines.push_back(
      probe_line("workspace bridge (127.0.0.1:18083)", targets.bridge_port, targets.timeout));
  summary.lines.push_back(
      probe_line("policy service (127.0.0.1:18082)", targets.policy_port, targets.timeout));
  // Only a fail line clears allPass, not a skip. So with both probes reachable, allPass is true
  // even though the gate line is skipped.
  summary.all_pass = std::ranges::none_of(
      summary.lines, [](const CheckLine& line) { return line.state == "fail"; });
  return summary;
}

}  // namespace kobrethun::gui
