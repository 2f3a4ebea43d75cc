/*
 * Probes the Windows host to decide whether WSL is ready, missing, or waiting for a restart.
 * probe_host runs the WSL status command first and stops there when it exits 0 with no
 * not-activated marker. Otherwise it runs, in order, the WSL listing, a DISM feature query, a
 * service query and two registry restart flags, checking for cancel before each. classify_host and
 * restart_required_after read the probe, and they report a restart only when a restart flag is set
 * together with at least one not-ready sign. The text parsers lower-case their input and look for
 * fixed words.
 */
#include "runtime_installer/wsl/host_probe.hpp"

#include "runtime_installer/progress.hpp"
#include "runtime_installer/wsl/registry_keys.hpp"
#include "runtime_installer/text/text.hpp"
#include "runtime_installer/wsl/wsl_commands.hpp"

#include <functional>

namespace kobrethun {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// True when the lower-cased text holds `code`, one or more blanks, then `word`.
bool has_state_line(std::string_view text, char code, std::string_view word) {
  // Checks every occurrence of `code`. For example, "state : 1  stopped" matches; "exit_code :
  // 1077" does not, because '1' is followed by '0' rather than a blank.
  for (std::size_t at = text.find(code); at != std::string_view::npos;
       at = text.find(code, at + 1)) {
    std::size_t i = at + 1;
    while (i < text.size() && is_blank(text[i]))
      ++i;
    // i > at + 1 demands at least one blank, so "1stopped" does not match.
    if (i > at + 1 && text.substr(i, word.size()) == word)
      return true;
  }
  return false;
}

bool reg_query_flag(std::string_view key, const std::atomic<bool>* cancel) {
  const ToolOutput out = run_tool("reg.exe", {"query", std::string(key)}, cancel);
  // A nonzero exit, as when the key cannot be queried, counts as the flag being unset.
  return out.code == 0 && reg_flag_set(out.text);
}

bool has_marker(const HostProbe& probe) {
  return wsl_not_activated(probe.status.text) || wsl_not_activated(probe.listing.text);
}

// The RestartRequired rules, for a probe in which at least one restart flag is set.
bool not_ready_sign(const HostProbe& probe) {
  return has_marker(probe) || parse_feature_state(probe.feature_text) == FeatureState::Disabled ||
         parse_service_state(probe.service_text) == ServiceState::StoppedOrMissing;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

HostProbe probe_host(std::chrono::milliseconds poll, const std::atomic<bool>* cancel) {
  HostProbe probe;
  if (cancel_requested(cancel))
    return probe;
  probe.status = wsl_capture("--status", STATUS_TIMEOUT, poll, cancel);
  // The early return leaves every other field at its default, and classify_host then gives Ready.
  if (probe.status.code == 0 && !wsl_not_activated(probe.status.text))
    return probe;

  const std::function<void()> queries[] = {
      [&] { probe.listing = wsl_capture("--list", LIST_TIMEOUT, poll, cancel); },
      [&] {
        probe.feature_text = run_tool("dism.exe",
                                      {"/online", "/get-featureinfo",
                                       "/featurename:VirtualMachinePlatform"},
                                      cancel)
                                 .text;
      },
      [&] { probe.service_text = run_tool("sc.exe", {"query", "wslservice"}, cancel).text; },
      [&] { probe.cbs_restart_pending = reg_query_flag(CBS_REBOOT_PENDING_KEY, cancel); },
      [&] { probe.wu_restart_required = reg_query_flag(WU_REBOOT_REQUIRED_KEY, cancel); },
  };
  // The queries run in sequence; once a cancel is seen, the remaining fields keep their defaults,
  // and that includes both restart flags staying false.
  for (const auto& query : queries) {
    if (cancel_requested(cancel))
      break;
    query();
  }
  return probe;
}

HostReadiness classify_host(const HostProbe& probe) {
  // Ready needs a clean status exit and no marker in either the status text or the listing text.
  if (probe.status.code == 0 && !has_marker(probe))
    return HostReadiness::Ready;
  // With neither restart flag set the answer is WslMissing, whatever the other signs say.
  if (!probe.cbs_restart_pending && !probe.wu_restart_required)
    return HostReadiness::WslMissing;
  return not_ready_sign(probe) ? HostReadiness::RestartRequired : HostReadiness::WslMissing;
}

std::string restart_reasons(const HostProbe& probe) {
  std::vector<std::string_view> pending;
  if (probe.cbs_restart_pending)
    pending.push_back("a Windows (CBS) restart is pending");
  if (probe.wu_restart_required)
    pending.push_back("Windows Update is waiting for a restart");
  std::vector<std::string_view> not_ready;
  if (has_marker(probe))
    not_ready.push_back("WSL reports it is not yet activated");
  if (parse_feature_state(probe.feature_text) == FeatureState::Disabled)
    not_ready.push_back("the Virtual Machine Platform feature is not enabled yet");
  if (parse_service_state(probe.service_text) == ServiceState::StoppedOrMissing)
    not_ready.push_back("the WSL service (wslservice) is not running yet");

  // For example, with only the CBS flag set and the feature disabled: "a Windows (CBS) restart is
  // pending; the Virtual Machine Platform feature is not enabled yet".
  std::string text = pending.empty() ? "a Windows restart is pending" : join(pending, "; ");
  text += "; ";
  text += not_ready.empty() ? "WSL is not yet activated" : join(not_ready, ", ");
  return text;
}

std::optional<std::string> restart_required_after(std::string_view failure_text,
                                                  std::chrono::milliseconds poll) {
  // Only a failure text that carries a not-activated marker starts a new probe, and that probe
  // runs without a cancel flag.
  if (!wsl_not_activated(failure_text))
    return std::nullopt;
  const HostProbe probe = probe_host(poll);
  if (!probe.cbs_restart_pending && !probe.wu_restart_required)
    return std::nullopt;
  if (!not_ready_sign(probe))
    return std::nullopt;
  return restart_reasons(probe);
}

bool wsl_not_activated(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // The text is lower-cased before the search, so a marker holding capital letters could never
  // match.
  for (const std::string_view marker : NOT_ACTIVATED_MARKERS) {
    if (lower.find(marker) != std::string::npos)
      return true;
  }
  return false;
}

FeatureState parse_feature_state(std::string_view text) {
  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = trim_white_space(raw);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    if (!equals_ascii_ci(trim_white_space(line.substr(0, colon)), "state"))
      continue;
    // The first "state:" line decides. For example, "State : Enabled" gives Enabled, and a value
    // matching none of the words gives Unknown.
    const std::string value = ascii_lower(line.substr(colon + 1));
    if (value.find("not present") != std::string::npos)
      return FeatureState::Disabled;
    if (value.find("disabled") != std::string::npos)
      return FeatureState::Disabled;
    if (value.find("enabled") != std::string::npos)
      return FeatureState::Enabled;
    return FeatureState::Unknown;
  }
  return FeatureState::Unknown;
}

ServiceState parse_service_state(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // A stopped state or a missing service is checked before running, so text that matches both
  // counts as StoppedOrMissing.
  if (has_state_line(lower, '1', "stopped"))
    return ServiceState::StoppedOrMissing;
  if (lower.find("does not exist") != std::string::npos)
    return ServiceState::StoppedOrMissing;
  if (has_state_line(lower, '4', "running"))
    return ServiceState::Running;
  return ServiceState::Unknown;
}

bool reg_flag_set(std::string_view text) {
  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = trim_white_space(raw);
    // Only the search for the type is case-blind. The value must be exactly the last token "0x1":
    // "Pending REG_DWORD 0x1" is set, but "0x0", "0x01" or "0X1" are not.
    if (ascii_upper(line).find("REG_DWORD") == std::string::npos)
      continue;
    const auto tokens = split_white_space(line);
    if (!tokens.empty() && tokens.back() == "0x1")
      return true;
  }
  return false;
}

}  // namespace kobrethun
