// The engine against the stand-ins built as Windows programs: real processes, real pipes,
// wsl.exe's UTF-16LE, sc.exe's exit code 1060.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "runtime_installer/flow/bundle_extract.hpp"
#include "runtime_installer/wsl/distro.hpp"
#include "runtime_installer/wsl/host_probe.hpp"
#include "runtime_installer/flow/provisioner.hpp"
#include "runtime_installer/wsl/wsl_commands.hpp"
#include "runtime_installer/wsl/wsl_runner.hpp"
#include "win_support.hpp"

namespace kobrethun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(text.substr(start, at - start));
  return lines;
}

// A state folder with a scenario, and the stand-ins first (and alone) on PATH.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(testing::stand_in_dir() / L"wsl.exe"));
    scenario("host=ready\n");
  }

  void scenario(const std::string& lines) {
    testing::write_file(state_.path() / L"scenario", lines);
  }

  std::string calls() const { return testing::read_file(state_.path() / L"calls.log"); }

  // Registers the distribution through the stand-in's import.
  void register_distro() {
    const fs::path image = state_.path() / L"image.wsl";
    testing::write_file(image, "image");
    const WslOutcome imported = run_wsl(
        import_args(testing::utf8(state_.path() / L"disk"), testing::utf8(image)), 60s, 20ms);
    ASSERT_NE(imported.get_if<WslOutcome::Exited>(), nullptr);
    ASSERT_EQ(imported.get_if<WslOutcome::Exited>()->output.code, 0);
  }

  testing::ScratchDir state_;
  testing::ScopedEnv dir_{L"KOBRETHUN_SIMHOST_DIR", state_.path().wstring()};
  testing::ScopedEnv path_{L"PATH", testing::stand_in_dir().wstring()};
  testing::ScopedEnv distro_{L"KOBRETHUN_WSL_DISTRO", std::nullopt};
};

TEST_F(StandIns, ScReportsAMissingServiceWithItsRealExitCode) {
  scenario("host=wsl-missing\n");
  const ToolOutput out = run_tool("sc.exe", {"query", "wslservice"});
  EXPECT_EQ(out.code, 1060);
  EXPECT_NE(out.text.find("does not exist"), std::string::npos) << out.text;
  EXPECT_EQ(parse_service_state(out.text), ServiceState::StoppedOrMissing);
}

TEST_F(StandIns, ProbeOfAReadyHostRunsOnlyTheStatusQuery) {
  const HostProbe probe = probe_host(20ms);
  EXPECT_EQ(probe.status.code, 0);
  EXPECT_EQ(classify_host(probe), HostReadiness::Ready);
  EXPECT_EQ(calls(), "wsl.exe\t--status\n");
}

TEST_F(StandIns, ProbeOfARestartPendingHostReadsEveryTool) {
  scenario("host=restart-pending\n");
  const HostProbe probe = probe_host(20ms);
  EXPECT_EQ(classify_host(probe), HostReadiness::RestartRequired);
  EXPECT_TRUE(probe.cbs_restart_pending);
  EXPECT_FALSE(probe.wu_restart_required);
  EXPECT_EQ(restart_reasons(probe),
            "a Windows (CBS) restart is pending; WSL reports it is not yet activated, the WSL "
            "service (wslservice) is not running yet");
  std::string tools;
  for (const std::string& line : split_lines(calls()))
    tools += line.substr(0, line.find('\t')) + " ";
  EXPECT_EQ(tools, "wsl.exe wsl.exe dism.exe sc.exe reg.exe reg.exe ");
}

TEST_F(StandIns, ImportedDistributionIsFoundInTheUtf16Listing) {
  EXPECT_EQ(distro_state(20ms), (DistroQuery{true, DistroState::Absent}));

  const fs::path image = state_.path() / L"image \u00E4.wsl";
  testing::write_file(image, "image");
  const fs::path location = state_.path() / L"wsl" / L"ubuntu";
  const WslOutcome imported =
      run_wsl(import_args(testing::utf8(location), testing::utf8(image)), 60s, 20ms);
  const auto* exited = imported.get_if<WslOutcome::Exited>();
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->output.code, 0);
  EXPECT_TRUE(fs::exists(location / L"ext4.vhdx")) << "the location reached wsl.exe intact";

  // What wsl.exe writes is UTF-16LE; the listing still names the distribution.
  const WslOutcome listed = run_wsl({"--list", "--verbose"}, 10s, 20ms);
  ASSERT_NE(listed.get_if<WslOutcome::Exited>(), nullptr);
  const std::string& raw = listed.get_if<WslOutcome::Exited>()->output.stdout_bytes;
  ASSERT_GE(raw.size(), 4u);
  EXPECT_EQ(raw[1], '\0');
  EXPECT_EQ(distro_state(20ms), (DistroQuery{true, DistroState::Stopped}));

  ASSERT_NE(run_wsl(boot_check_args(DISTRO_NAME), 60s, 20ms).get_if<WslOutcome::Exited>(), nullptr);
  EXPECT_EQ(distro_state(20ms), (DistroQuery{true, DistroState::Running}));
}

TEST_F(StandIns, AHungWslIsTerminatedAtTheDeadline) {
  scenario("host=ready\nstatus=hang\nhang.seconds=60\n");
  const auto start = std::chrono::steady_clock::now();
  const WslOutcome outcome = run_wsl({"--status"}, 2s, 20ms);
  EXPECT_NE(outcome.get_if<WslOutcome::TimedOut>(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(wsl_capture("--status", 2s, 20ms), (ToolOutput{-1, ""}));
}

TEST_F(StandIns, WithoutWslTheRunnerReportsItUnavailable) {
  const testing::ScopedEnv empty_path(L"PATH", std::wstring(L"C:\\kobrethun-nowhere"));
  const WslOutcome outcome = run_wsl({"--status"}, 5s, 20ms);
  const auto* failed = outcome.get_if<WslOutcome::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->error.get_if<WslError::WslUnavailable>(), nullptr);
  EXPECT_EQ(distro_state(20ms), (DistroQuery{false, DistroState::Absent}));
}

TEST_F(StandIns, ProvisioningRunReadsStepsAsTheyComeAndLogsStandardError) {
  scenario(
      "host=ready\n"
      "provision.stdout=PROVISION 1/2 Preparing\\nnoise\\nPROVISION 2/2 Starting\\n"
      "PROVISION-DONE\\n\n"
      "provision.stderr=warning: from the script\\n\n");
  const fs::path extraction = state_.path() / L"bundle \u00E4" / L"1.3.5";
  const fs::path script = bundle_root(extraction) / L"install" / L"wsl" / L"provision-wsl.sh";
  testing::write_file(script, "#!/bin/bash\n");
  register_distro();

  std::vector<ProgressEvent::ProvisionStep> steps;
  const std::atomic<bool> cancel{false};
  const fs::path log_dir = state_.path() / L"log";
  const auto result = run_provisioner(
      extraction, log_dir,
      [&](const ProgressEvent& event) {
        if (const auto* step = event.get_if<ProgressEvent::ProvisionStep>())
          steps.push_back(*step);
      },
      cancel);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(steps,
            (std::vector<ProgressEvent::ProvisionStep>{{"Preparing", 1, 2}, {"Starting", 2, 2}}));
  EXPECT_EQ(testing::read_file(log_dir / L"provisioner.log"), "warning: from the script\n");
  // The script reached wsl.exe as the distribution sees it: below /mnt/<drive>.
  EXPECT_NE(calls().find("\t--\t/mnt/"), std::string::npos) << calls();
}

TEST_F(StandIns, ProvisioningOfAMissingScriptFailsWithoutAMarker) {
  register_distro();
  const fs::path extraction = state_.path() / L"empty" / L"1.3.5";
  fs::create_directories(extraction);
  const std::atomic<bool> cancel{false};
  const auto result = run_provisioner(
      extraction, state_.path() / L"log", [](const ProgressEvent&) {}, cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(testing::read_file(state_.path() / L"log" / L"provisioner.log")
                .find("No such file or directory"),
            std::string::npos);
}

}  // namespace
}  // namespace kobrethun
