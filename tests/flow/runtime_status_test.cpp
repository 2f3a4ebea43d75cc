/*
 * Checks how runtime_status combines the setup record under PROGRAMDATA, the in-progress record
 * and the distribution listing of a simulated host into a state plus a flag. SetUp points
 * PROGRAMDATA at a fresh scratch directory and clears the distribution name override, so each test
 * starts with no records and the default name. Each case adds its distributions to a SimHost,
 * writes or removes the record files and sets the override, then calls runtime_status with a short
 * poll interval. As the cases expect, the flag is false when the listing could not run or the
 * override is invalid, while the record still decides the state.
 */
#include "runtime_installer/flow/runtime_status.hpp"

#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"
#include "scratch_dir.hpp"
#include "simhost/testing/sim_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kobrethun {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
using testing::write_file;

// Poll interval handed to each runtime_status call below.
constexpr auto POLL = 10ms;
// State expected whenever a valid setup.json names version 1.3.5 and distribution
// kobrethun-ubuntu, as write_record and the valid text in the first test do.
const RuntimeState INSTALLED = RuntimeState::Installed{"1.3.5", "kobrethun-ubuntu"};

class RuntimeStatusTest : public ::testing::Test {
 protected:
  // setup_json_path and in_progress_record_path resolve below PROGRAMDATA, so pointing it at dir_
  // gives each test empty state; the override is cleared so a value left in the environment cannot
  // change the expected distribution name.
  void SetUp() override {
    ::setenv("PROGRAMDATA", dir_.path().c_str(), 1);
    ::unsetenv("KOBRETHUN_WSL_DISTRO");
  }
  // ASSERT_TRUE inside a void helper stops only this helper, not the calling test.
  void write_record() {
    ASSERT_TRUE(write_setup_json(setup_json_path(),
                                 {"1.3.5", "kobrethun-ubuntu", "c", "2026-12-15T22:20:58Z"}));
  }

  // Scratch directory used as PROGRAMDATA for the whole test.
  ScratchDir dir_;
};

// One row of the combination table; the expected status is compared whole, state and flag
// together.
struct Case {
  const char* what;
  std::optional<std::string> record;  // setup.json text; nullopt: none
  // Name and state pairs added to the SimHost in this order.
  std::vector<std::pair<std::string, std::string>> distros;
  // Value for KOBRETHUN_WSL_DISTRO; nullopt unsets it. The "  kr-test " row shows surrounding
  // spaces are tolerated.
  std::optional<std::string> name_override;
  RuntimeStatus expected;
};

// A record that parses decides Installed whatever the listing says; without one, a listed
// distribution of the expected name gives PartialInstall, and an invalid override gives false with
// the state taken from the record alone.
TEST_F(RuntimeStatusTest, CombinesTheRecordAndTheDistributionListing) {
  // provisionedAt is not a timestamp here, yet rows with this text still expect Installed.
  const std::string valid =
      R"({"bundleVersion": "1.3.5", "distro": "kobrethun-ubuntu", "repoCommit": "c",)"
      R"( "provisionedAt": "t"})";
  // A record lacking bundleVersion counts as none; an override replaces the default name, so
  // kobrethun-ubuntu then no longer matches and the state is NotInstalled.
  const std::vector<Case> cases = {
      {"nothing there", std::nullopt, {}, std::nullopt, {RuntimeState::NotInstalled{}, true}},
      {"another distribution only",
       std::nullopt,
       {{"Ubuntu", "Running"}},
       std::nullopt,
       {RuntimeState::NotInstalled{}, true}},
      {"a record", valid, {{"kobrethun-ubuntu", "Running"}}, std::nullopt, {INSTALLED, true}},
      {"a record, distribution gone", valid, {}, std::nullopt, {INSTALLED, true}},
      {"registered, stopped, no record",
       std::nullopt,
       {{"kobrethun-ubuntu", "Stopped"}},
       std::nullopt,
       {RuntimeState::PartialInstall{}, true}},
      {"registered, running, corrupt record",
       "{\"distro\": \"kobrethun-ubuntu\"}",
       {{"Ubuntu", "Stopped"}, {"kobrethun-ubuntu", "Running"}},
       std::nullopt,
       {RuntimeState::PartialInstall{}, true}},
      {"override names the registered one",
       std::nullopt,
       {{"kr-test", "Stopped"}},
       "  kr-test ",
       {RuntimeState::PartialInstall{}, true}},
      {"override names another",
       std::nullopt,
       {{"kobrethun-ubuntu", "Stopped"}},
       "kr-test",
       {RuntimeState::NotInstalled{}, true}},
      {"invalid override: no query",
       std::nullopt,
       {{"kobrethun-ubuntu", "Stopped"}},
       "-bad",
       {RuntimeState::NotInstalled{}, false}},
      {"invalid override, a record",
       valid,
       {{"kobrethun-ubuntu", "Stopped"}},
       "bad name",
       {INSTALLED, false}},
  };
  for (const auto& c : cases) {
    simhost::SimHost host;
    for (const auto& [name, state] : c.distros)
      host.add_distro(name, state);
    // Removed first so a row without a record never sees the previous row's file; remove on a
    // missing file just returns false.
    std::filesystem::remove(setup_json_path());
    if (c.record)
      write_file(setup_json_path(), *c.record);
    // Set or cleared on every row because the environment outlives each iteration.
    if (c.name_override) {
      ::setenv("KOBRETHUN_WSL_DISTRO", c.name_override->c_str(), 1);
    } else {
      ::unsetenv("KOBRETHUN_WSL_DISTRO");
    }
    EXPECT_EQ(runtime_status(POLL), c.expected) << c.what;
  }
}

// An in-progress record naming kobrethun-ubuntu while it is registered gives InterruptedInstall; a
// damaged record or one naming another distribution gives PartialInstall, and once the
// distribution is gone that record alone yields NotInstalled.
TEST_F(RuntimeStatusTest, AnInterruptedInstallOfOursIsToBeContinued) {
  const std::string ours = R"({"distro": "kobrethun-ubuntu", "bundleVersion": "1.3.5"})";
  const std::vector<std::tuple<const char*, std::string, bool, RuntimeState>> cases = {
      {"registered, our record", ours, true, RuntimeState::InterruptedInstall{}},
      {"registered, damaged record", "{\"distro\": 1}", true, RuntimeState::PartialInstall{}},
      {"registered, record of another", R"({"distro": "Ubuntu", "bundleVersion": "1.3.5"})", true,
       RuntimeState::PartialInstall{}},
      {"unregistered since", ours, false, RuntimeState::NotInstalled{}},
  };
  for (const auto& [what, record, registered, expected] : cases) {
    simhost::SimHost host;
    if (registered)
      host.add_distro("kobrethun-ubuntu", "Stopped");
    // Each row writes its record at the same path; no setup.json exists in these rows.
    write_file(in_progress_record_path(), record);
    EXPECT_EQ(runtime_status(POLL), (RuntimeStatus{expected, true})) << what;
  }
  simhost::SimHost host;
  host.add_distro("kobrethun-ubuntu", "Stopped");
  // The last row's in-progress record is still there, yet a valid setup.json takes precedence and
  // the state is Installed.
  write_record();
  EXPECT_EQ(runtime_status(POLL), (RuntimeStatus{INSTALLED, true})) << "setup.json decides";
}

// With PATH pointing at an empty folder the listing tool cannot be found, so the flag is false
// while the record still decides the state.
TEST_F(RuntimeStatusTest, WslThatCannotStartStillReportsTheRecord) {
  ScratchDir empty_path;
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", empty_path.path().c_str(), 1);

  // No record and no listing: NotInstalled, with false.
  EXPECT_EQ(runtime_status(POLL), (RuntimeStatus{RuntimeState::NotInstalled{}, false}));
  write_record();
  EXPECT_EQ(runtime_status(POLL), (RuntimeStatus{INSTALLED, false}));

  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(RuntimeStatusTest, AMissingWslReportsNoEngine) {
  simhost::SimHost host;
  host.write_scenario("host=wsl-missing\n");
  write_record();
  // The stand-in answers, with a failure: the listing still ran.
  EXPECT_EQ(runtime_status(POLL), (RuntimeStatus{INSTALLED, true}));
  // Exactly one invocation is recorded for the failing answer.
  EXPECT_EQ(host.calls_to("wsl.exe").size(), 1u);
}

}  // namespace
}  // namespace kobrethun
