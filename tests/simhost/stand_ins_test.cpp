/*
 * Runs the simulated Windows tools (wsl.exe, sc.exe, reg.exe, dism.exe, schtasks.exe) through
 * run_wsl and run_tool and checks them against the state SimHost keeps: distributions, scheduled
 * tasks and a call log. Each test gets a fresh SimHost from the fixture plus an image file to
 * import. Scenario text written with write_scenario, as key=value lines, steers the outcomes of
 * later calls: failures, hangs, delays, output encoding and query answers. Setup mistakes, such as
 * an unknown key or a missing state directory variable, end the call with code 99 and a message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runtime_installer/wsl/console_decode.hpp"
#include "runtime_installer/wsl/distro.hpp"
#include "runtime_installer/wsl/wsl_commands.hpp"
#include "runtime_installer/wsl/wsl_runner.hpp"
#include "simhost/testing/sim_host.hpp"

namespace kobrethun::simhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Poll interval passed to run_wsl on every call here.
constexpr auto POLL = 5ms;

// Expects the process to exit. On a timeout it records a failure and returns code -12345, so the
// caller's code checks fail instead of reading a missing result.
WslOutput wsl(const std::vector<std::string>& args, std::chrono::seconds timeout = 10s) {
  const auto outcome = run_wsl(args, timeout, POLL);
  const auto* exited = outcome.get_if<WslOutcome::Exited>();
  EXPECT_NE(exited, nullptr);
  return exited ? exited->output : WslOutput{"", "", -12345};
}

// Decodes stderr with the same routine used on the listing output, so text checks work whichever
// encoding the tool used.
std::string decoded_err(const WslOutput& out) {
  return decode_console_output(out.stderr_bytes);
}

class StandIns : public ::testing::Test {
 protected:
  // The image only has to exist for import to succeed; its contents are arbitrary.
  void SetUp() override {
    image_ = host_.dir() / "image.wsl";
    std::ofstream(image_) << "rootfs";
  }
  SimHost host_;
  fs::path image_;
};

// The first import creates a Stopped version-2 distribution with its disk file at the given
// location. A second import under the same name fails, a boot check moves it to Running and
// terminate moves it back to Stopped.
TEST_F(StandIns, ImportBootTerminateLifecycle) {
  const fs::path location = host_.dir() / "wsl" / "ubuntu";
  auto out = wsl(import_args(location.string(), image_.string()));
  EXPECT_EQ(out.code, 0) << decoded_err(out);
  EXPECT_EQ(host_.distro(DISTRO_NAME),
            (Distro{"kobrethun-ubuntu", "Stopped", 2, location.string()}));
  EXPECT_TRUE(fs::exists(location / "ext4.vhdx"));

  out = wsl(import_args(location.string(), image_.string()));
  EXPECT_NE(out.code, 0);
  EXPECT_NE(decoded_err(out).find("ERROR_ALREADY_EXISTS"), std::string::npos);

  EXPECT_EQ(wsl(boot_check_args(DISTRO_NAME)).code, 0);
  EXPECT_EQ(host_.distro(DISTRO_NAME)->state, "Running");
  EXPECT_EQ(wsl(terminate_args()).code, 0);
  EXPECT_EQ(host_.distro(DISTRO_NAME)->state, "Stopped");

  // Unknown distributions and images are refused.
  out = wsl(boot_check_args("other"));
  EXPECT_NE(out.code, 0);
  EXPECT_NE(decoded_err(out).find("no distribution with the supplied name"), std::string::npos);
  EXPECT_NE(wsl({"--terminate", "other"}).code, 0);
  host_.write_scenario("");
  out = wsl({"--import", "second", (host_.dir() / "d2").string(), "/no/such/image"});
  EXPECT_NE(out.code, 0);
  EXPECT_FALSE(host_.distro("second").has_value());
}

// Distributions are listed in the order they were added, with a '*' on the first. The default
// output is UTF-16LE with CRLF line ends.
TEST_F(StandIns, VerboseListingIsTheRealTablesLayoutInUtf16) {
  host_.add_distro("Ubuntu-24.04", "Running");
  host_.add_distro("kobrethun-ubuntu", "Stopped");
  const auto out = wsl({"--list", "--verbose"});
  EXPECT_EQ(out.code, 0);
  EXPECT_TRUE(looks_like_utf16le(std::span(
      reinterpret_cast<const unsigned char*>(out.stdout_bytes.data()), out.stdout_bytes.size())));
  EXPECT_EQ(decode_console_output(out.stdout_bytes),
            "  NAME                STATE           VERSION\r\n"
            "* Ubuntu-24.04        Running         2\r\n"
            "  kobrethun-ubuntu    Stopped         2\r\n");

  // With encoding=utf8 the raw bytes are plain text, so the header can be compared without
  // decoding.
  host_.write_scenario("encoding=utf8\n");
  EXPECT_EQ(wsl({"-l", "-v"}).stdout_bytes.substr(0, 6), "  NAME");
}

// Each scenario replaces the previous one before the next call.
TEST_F(StandIns, ScenarioOutcomesOfImportAndBoot) {
  const std::string location = (host_.dir() / "loc").string();
  host_.write_scenario("import=exists\n");
  EXPECT_NE(decoded_err(wsl(import_args(location, image_.string()))).find("ALREADY_EXISTS"),
            std::string::npos);
  EXPECT_TRUE(host_.state().distros.empty());

  host_.write_scenario("import=fail\nimport.code=42\nimport.stderr=disk full\n");
  auto out = wsl(import_args(location, image_.string()));
  EXPECT_EQ(out.code, 42);
  EXPECT_EQ(decoded_err(out), "disk full");

  host_.write_scenario("host=restart-pending\n");
  out = wsl(import_args(location, image_.string()));
  EXPECT_NE(out.code, 0);
  EXPECT_NE(decoded_err(out).find("Virtual Machine Platform"), std::string::npos);

  // A 30 s hang with a 1 s timeout must come back as TimedOut well under 5 s, so run_wsl does not
  // wait out the hang, and the import records nothing.
  host_.write_scenario("import=hang\nhang.seconds=30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_wsl(import_args(location, image_.string()), 1s, POLL).is<WslOutcome::TimedOut>());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(host_.state().distros.empty());

  host_.add_distro("kobrethun-ubuntu");
  host_.write_scenario("boot=fail\n");
  EXPECT_NE(wsl(boot_check_args(DISTRO_NAME)).code, 0);
  EXPECT_EQ(host_.distro(DISTRO_NAME)->state, "Stopped");
  // With a 0 s timeout, a 300 ms boot delay is enough to make the call time out.
  host_.write_scenario("boot.delay-ms=300\n");
  EXPECT_TRUE(run_wsl(boot_check_args(DISTRO_NAME), 0s, POLL).is<WslOutcome::TimedOut>());
}

TEST_F(StandIns, CommandsInTheDistributionPassTheirOutputThrough) {
  host_.add_distro("kobrethun-ubuntu");
  // Everything after "--" runs inside the distribution: "sh" becomes $0 and "1/2 step" becomes $1.
  // Stdout, stderr and the exit code 3 come back as the command produced them.
  const auto out = wsl({"-d", "kobrethun-ubuntu", "-u", "root", "--", "sh", "-c",
                        "echo \"PROVISION $1\"; echo oops >&2; exit 3", "sh", "1/2 step"});
  EXPECT_EQ(out, (WslOutput{"PROVISION 1/2 step\n", "oops\n", 3}));
  EXPECT_EQ(host_.distro(DISTRO_NAME)->state, "Running");
  EXPECT_NE(wsl({"-d", "other", "--", "true"}).code, 0);
}

TEST_F(StandIns, HostQueriesAnswerAsTheScenarioSays) {
  // restart-pending drives the service and servicing answers below, while reg.wu=zero sets the
  // Windows Update value to 0.
  host_.write_scenario("host=restart-pending\nreg.wu=zero\n");
  const auto stopped = run_tool("sc.exe", {"query", "wslservice"});
  EXPECT_EQ(stopped.code, 0);
  EXPECT_NE(stopped.text.find("STATE              : 1  STOPPED"), std::string::npos);
  const auto cbs = run_tool(
      "reg.exe",
      {"query",
       "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\Server"});
  EXPECT_EQ(cbs.code, 0);
  EXPECT_NE(cbs.text.find("REG_DWORD    0x1"), std::string::npos);
  const auto wu = run_tool(
      "reg.exe", {"query",
                  "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto "
                  "Update\\RebootRequired"});
  EXPECT_EQ(wu.code, 0);
  EXPECT_NE(wu.text.find("REG_DWORD    0x0"), std::string::npos);
  EXPECT_EQ(run_tool("reg.exe", {"query", "HKLM\\SOFTWARE\\Other"}).code, 1);

  EXPECT_NE(
      run_tool("dism.exe", {"/online", "/get-featureinfo", "/featurename:VirtualMachinePlatform"})
          .text.find("State : Enable Pending\r\n"),
      std::string::npos);
  // dism without a recognised action returns its own nonzero code rather than 1.
  EXPECT_EQ(run_tool("dism.exe", {"/online"}).code, 87);

  host_.write_scenario("sc.state=missing\n");
  const auto sc = run_tool("sc.exe", {"query", "wslservice"});
  EXPECT_EQ(sc.code, 1);
  EXPECT_NE(sc.text.find("does not exist"), std::string::npos);
}

// schtasks records tasks but never runs them: the witness file must stay absent after /run.
// Deleting the task removes it, and /run on the removed name fails with 1.
TEST_F(StandIns, ScheduledTasksAreKeptButNeverRun) {
  const fs::path witness = host_.dir() / "ran";
  const std::vector<std::string> create = {"/create",
                                           "/tn",
                                           "KobreThunSetupReboot",
                                           "/tr",
                                           "touch " + witness.string(),
                                           "/sc",
                                           "once",
                                           "/st",
                                           "00:00",
                                           "/ru",
                                           "SYSTEM",
                                           "/rl",
                                           "HIGHEST",
                                           "/f"};
  EXPECT_EQ(run_tool("schtasks.exe", create).code, 0);
  EXPECT_EQ(run_tool("schtasks.exe", {"/run", "/tn", "KobreThunSetupReboot"}).code, 0);
  ASSERT_EQ(host_.state().tasks.size(), 1u);
  EXPECT_EQ(host_.state().tasks[0], (Task{"KobreThunSetupReboot", "touch " + witness.string(), 1}));
  EXPECT_FALSE(fs::exists(witness));
  EXPECT_EQ(run_tool("schtasks.exe", {"/delete", "/tn", "KobreThunSetupReboot", "/f"}).code, 0);
  EXPECT_TRUE(host_.state().tasks.empty());
  EXPECT_EQ(run_tool("schtasks.exe", {"/run", "/tn", "KobreThunSetupReboot"}).code, 1);

  // A denied create returns the exact error text and leaves no task behind.
  host_.write_scenario("schtasks.create=denied\n");
  EXPECT_EQ(run_tool("schtasks.exe", create), (ToolOutput{1, "ERROR: Access is denied.\r\n"}));
  EXPECT_TRUE(host_.state().tasks.empty());
}

TEST_F(StandIns, CallLogKeepsEveryArgumentExactly) {
  // wsl=missing makes the call fail, yet it is still logged. Each argument, including spaces, a
  // tab, a newline, a backslash and an empty one, must survive verbatim and in call order.
  host_.write_scenario("wsl=missing\n");
  const std::vector<std::string> args = {"--import",    "a b",         "tab\there",
                                         "line\nbreak", "back\\slash", ""};
  (void)run_wsl(args, 10s, POLL);
  (void)run_tool("sc.exe", {"query", "wslservice"});
  EXPECT_EQ(host_.calls(),
            (std::vector<Call>{{"wsl.exe", args}, {"sc.exe", {"query", "wslservice"}}}));
  EXPECT_EQ(host_.calls_to("sc.exe").size(), 1u);
}

TEST_F(StandIns, MistakesInTheSetupFailLoudly) {
  host_.write_scenario("improt=fail\n");
  auto out = run_tool("sc.exe", {"query", "wslservice"});
  EXPECT_EQ(out.code, 99);
  EXPECT_EQ(out.text, "simhost: scenario: unknown key improt\n");

  host_.write_scenario("just text\n");
  EXPECT_EQ(run_tool("sc.exe", {"query", "wslservice"}).code, 99);

  // The value is copied before unsetenv, and restored before the check so later tests still find
  // the state directory.
  const std::string dir = std::getenv(STATE_DIR_ENV);
  ::unsetenv(STATE_DIR_ENV);
  out = run_tool("wsl.exe", {"--status"});
  ::setenv(STATE_DIR_ENV, dir.c_str(), 1);
  EXPECT_EQ(out, (ToolOutput{99, "simhost: KOBRETHUN_SIMHOST_DIR is not set\n"}));
}

}  // namespace
}  // namespace kobrethun::simhost
