/*
 * Drives probe_host, classify_host, restart_reasons, restart_required_after and distro_state
 * against SimHost, a folder of simulated wsl.exe, dism.exe, sc.exe and reg.exe. These tools answer
 * from a scenario file and log each call. A clean status answer ends the probe after one call; any
 * other answer runs all six calls in FULL_PROBE. The cases show that RestartRequired needs both a
 * registry restart flag and a sign from the WSL tools; with no such pair the host reads as
 * WslMissing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "printers.hpp"
#include "runtime_installer/wsl/distro.hpp"
#include "runtime_installer/wsl/host_probe.hpp"
#include "simhost/testing/sim_host.hpp"

namespace kobrethun {
namespace {

using namespace std::chrono_literals;
using simhost::Call;
using simhost::SimHost;

// The product polls every 500 ms; these stand-ins answer at once, so poll fast.
constexpr auto POLL = 5ms;

// The key whose presence counts as a pending CBS restart; it is queried fifth.
const char* const CBS_KEY =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\Server";
// The Windows Update restart key, queried last.
const char* const WU_KEY =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto "
    "Update\\RebootRequired";

// The probe keeps this order; a cancel therefore cuts this list at a known point.
const std::vector<Call> FULL_PROBE = {
    {"wsl.exe", {"--status"}},
    {"wsl.exe", {"--list"}},
    {"dism.exe", {"/online", "/get-featureinfo", "/featurename:VirtualMachinePlatform"}},
    {"sc.exe", {"query", "wslservice"}},
    {"reg.exe", {"query", CBS_KEY}},
    {"reg.exe", {"query", WU_KEY}},
};

// On the fast path the other evidence stays empty and both flags false, and only the status call
// is logged.
TEST(ProbeHost, ReadyHostTakesTheFastPath) {
  SimHost host;
  host.write_scenario("host=ready\n");
  const HostProbe probe = probe_host(POLL);
  EXPECT_EQ(probe.status, (ToolOutput{0, "Default Version: 2\r\n"}));
  EXPECT_EQ(probe.listing, (ToolOutput{0, ""}));
  EXPECT_EQ(probe.feature_text, "");
  EXPECT_EQ(probe.service_text, "");
  EXPECT_FALSE(probe.cbs_restart_pending || probe.wu_restart_required);
  EXPECT_EQ(classify_host(probe), HostReadiness::Ready);
  EXPECT_EQ(host.calls(), (std::vector<Call>{{"wsl.exe", {"--status"}}}));
}

// Reasons are joined with "; ": first the flags, then "WSL reports it is not yet activated" when
// the status carries a marker. Signs from the service or the feature follow after ", ". "service
// missing" has no marker, so that middle phrase is left out.
TEST(ProbeHost, Scenarios) {
  const struct {
    const char* name;
    const char* scenario;
    HostReadiness want;
    const char* reasons;
  } cases[] = {
      {"WSL missing", "host=wsl-missing\n", HostReadiness::WslMissing, ""},
      {"restart pending", "host=restart-pending\n", HostReadiness::RestartRequired,
       "a Windows (CBS) restart is pending; WSL reports it is not yet activated, the WSL service "
       "(wslservice) is not running yet"},
      {"UTF-8 output, both flags, feature off",
       "host=restart-pending\nencoding=utf8\nreg.wu=set\ndism.state=Disabled\nsc.state=running\n",
       HostReadiness::RestartRequired,
       "a Windows (CBS) restart is pending; Windows Update is waiting for a restart; WSL reports "
       "it "
       "is not yet activated, the Virtual Machine Platform feature is not enabled yet"},
      {"flags without a sign",
       "host=ready\nstatus=fail\nreg.cbs=set\nreg.wu=set\ndism.state=Enable Pending\n",
       HostReadiness::WslMissing, ""},
      {"a flag at 0x0 is no flag", "host=restart-pending\nreg.cbs=zero\n",
       HostReadiness::WslMissing, ""},
      {"marker in a clean exit",
       "host=ready\nstatus.stdout=Error code: Wsl/0x8007139f\nreg.wu=set\n",
       HostReadiness::RestartRequired,
       "Windows Update is waiting for a restart; WSL reports it is not yet activated"},
      {"service missing", "host=ready\nstatus.code=1\nsc.state=missing\nreg.cbs=set\n",
       HostReadiness::RestartRequired,
       "a Windows (CBS) restart is pending; the WSL service (wslservice) is not running yet"},
  };
  // Each case gets a fresh SimHost, so neither the scenario nor the call log carries over. None of
  // the scenarios answers the status call cleanly, so every one expects the full probe.
  for (const auto& c : cases) {
    SimHost host;
    host.write_scenario(c.scenario);
    const HostProbe probe = probe_host(POLL);
    EXPECT_EQ(classify_host(probe), c.want) << c.name;
    if (c.want == HostReadiness::RestartRequired) {
      EXPECT_EQ(restart_reasons(probe), c.reasons);
    }
    EXPECT_EQ(host.calls(), FULL_PROBE) << c.name;
  }
}

// With PATH holding only host.dir(), none of the tools starts. Each result is code −1 with empty
// text, both flags are false, and the host reads as WslMissing.
TEST(ProbeHost, ToolsThatCannotStartLeaveEmptyEvidence) {
  SimHost host;
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", host.dir().c_str(), 1);
  const HostProbe probe = probe_host(POLL);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(probe, (HostProbe{"", "", {-1, ""}, {-1, ""}, false, false}));
  EXPECT_EQ(classify_host(probe), HostReadiness::WslMissing);
}

// The flag is read before each call: set while dism.exe runs, it lets no further call start.
TEST(ProbeHost, ACancelStartsNoFurtherCall) {
  // dism.delay-ms keeps the third call running. The canceller waits, for up to 30 s, until three
  // calls are logged and then sets the flag, so sc.exe must never start.
  SimHost host;
  host.write_scenario("host=restart-pending\ndism.delay-ms=1000\n");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (host.calls().size() < 3 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(5ms);
    cancel = true;
  });
  (void)probe_host(POLL, &cancel);
  canceller.join();
  EXPECT_EQ(host.calls(), std::vector<Call>(FULL_PROBE.begin(), FULL_PROBE.begin() + 3));

  host.clear_calls();
  // With the flag already set, distro_state starts nothing and reports that the query did not run.
  EXPECT_EQ(distro_state(POLL, &cancel), (DistroQuery{false, DistroState::Absent}));
  EXPECT_TRUE(host.calls().empty());
}

// Text without a marker returns nullopt and starts nothing. Text with a marker runs a fresh probe,
// and only that probe's evidence decides the result.
TEST(RestartRequiredAfter, RunsAFreshProbeOnlyForAMarker) {
  SimHost host;
  host.write_scenario("host=restart-pending\n");
  EXPECT_EQ(restart_required_after("wsl --import failed: access denied", POLL), std::nullopt);
  EXPECT_TRUE(host.calls().empty());

  EXPECT_EQ(restart_required_after("error code: wsl/0x80370102", POLL),
            "a Windows (CBS) restart is pending; WSL reports it is not yet activated, the WSL "
            "service (wslservice) is not running yet");
  EXPECT_EQ(host.calls(), FULL_PROBE);

  // The host became ready meanwhile: the fresh probe takes the fast path and confirms nothing.
  host.write_scenario("host=ready\n");
  host.clear_calls();
  EXPECT_EQ(restart_required_after("virtual machine platform", POLL), std::nullopt);
  EXPECT_EQ(host.calls().size(), 1u);

  // A host whose tools report WSL missing confirms no restart either.
  host.write_scenario("host=wsl-missing\n");
  EXPECT_EQ(restart_required_after("not installed", POLL), std::nullopt);
}

// The default distribution here is kobrethun-ubuntu: with Ubuntu running and it stopped, the
// answer is Stopped. The override is trimmed, so " Ubuntu " selects Ubuntu. A name starting with
// '-' is rejected before any call, and a value that is not valid Unicode falls back to the
// default.
TEST(DistroState, ListingOfTheSimulatedHost) {
  SimHost host;
  ::unsetenv("KOBRETHUN_WSL_DISTRO");
  EXPECT_EQ(distro_state(POLL), (DistroQuery{true, DistroState::Absent}));  // none registered

  host.add_distro("Ubuntu", "Running");
  host.add_distro("kobrethun-ubuntu", "Stopped");
  EXPECT_EQ(distro_state(POLL), (DistroQuery{true, DistroState::Stopped}));
  EXPECT_EQ(host.calls_to("wsl.exe").back(), (Call{"wsl.exe", {"--list", "--verbose"}}));

  // The override is read afresh at each call.
  ::setenv("KOBRETHUN_WSL_DISTRO", " Ubuntu ", 1);
  EXPECT_EQ(distro_state(POLL), (DistroQuery{true, DistroState::Running}));
  ::setenv("KOBRETHUN_WSL_DISTRO", "-bad name", 1);
  host.clear_calls();
  EXPECT_EQ(distro_state(POLL), (DistroQuery{false, DistroState::Absent}));
  EXPECT_TRUE(host.calls().empty()) << "an invalid override starts nothing";
  ::setenv("KOBRETHUN_WSL_DISTRO", "\xFF", 1);  // not valid Unicode: counts as unset
  EXPECT_EQ(distro_state(POLL), (DistroQuery{true, DistroState::Stopped}));
  ::unsetenv("KOBRETHUN_WSL_DISTRO");
}

// Exit code 5 still counts as ran, and the listing on stdout wins over the stderr line that calls
// the distribution Stopped. With wsl=missing, wsl.exe still runs and no distribution is found.
// Only a tool that cannot start gives false.
TEST(DistroState, AnyExitCodeCountsAsRanAndOnlyStdoutIsParsed) {
  SimHost host;
  ::unsetenv("KOBRETHUN_WSL_DISTRO");
  host.write_scenario(
      "list-verbose.code=5\n"
      "list-verbose.stdout=  NAME STATE VERSION\\r\\n* kobrethun-ubuntu Running 2\\r\\n\n"
      "list-verbose.stderr=kobrethun-ubuntu Stopped\n");
  EXPECT_EQ(distro_state(POLL), (DistroQuery{true, DistroState::Running}));

  host.write_scenario("wsl=missing\n");
  EXPECT_EQ(distro_state(POLL), (DistroQuery{true, DistroState::Absent}));

  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", host.dir().c_str(), 1);
  EXPECT_EQ(distro_state(POLL), (DistroQuery{false, DistroState::Absent}));
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace kobrethun
