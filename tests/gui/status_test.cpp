/*
 * Checks that the GUI's status command turns each engine runtime state into the exact JSON the
 * page expects, by comparing it with stored payload examples. Each example first has its base URL
 * replaced with the one this build uses. One test calls status() against a simulated host and a
 * temporary PROGRAMDATA. It moves from a registered distro with no setup record, through a
 * distro-name override, to a written setup record. Another test sends commands through
 * invoke_handler with a fake shell and responder to check how names are matched, what a rejection
 * looks like and what reboot_now asks the host to run.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gui_test_support.hpp"
#include "installer_gui/commands.hpp"
#include "installer_gui/status.hpp"
#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"
#include "simhost/testing/sim_host.hpp"

namespace kobrethun::gui {
namespace {

using testing::payload_example;

// The examples carry the product's default base URL; a build may compile in another.
std::string example_for_this_build(const std::string& name) {
  // Parsing and overwriting only defaultBaseUrl lets every other field still be compared, and
  // dump() reformats the example the same way as the reply it is compared with.
  Json expected = Json::parse(payload_example(name));
  expected["defaultBaseUrl"] = DEFAULT_BASE_URL;
  return expected.dump();
}

// Each row pairs an engine status, a state plus a boolean, with the example it must match;
// comparing whole dumps means every field, null ones included, must appear as the example has it.
TEST(Status, EngineStatesBecomeThePagesStatesWithNullsWritten) {
  const std::vector<std::pair<RuntimeStatus, std::string>> rows = {
      {{RuntimeState::NotInstalled{}, true}, "status-not-installed"},
      {{RuntimeState::NotInstalled{}, false}, "status-not-installed-no-engine"},
      {{RuntimeState::Installed{"1.3.5", "kobrethun-ubuntu"}, true}, "status-installed"},
      {{RuntimeState::PartialInstall{}, true}, "status-failed"},
      {{RuntimeState::InterruptedInstall{}, true}, "status-resumable"},
  };
  for (const auto& [engine, example] : rows) {
    EXPECT_EQ(to_json(status_reply(engine)).dump(), example_for_this_build(example)) << example;
  }
}

TEST(Status, AsksTheEngineAndKeepsTheFixedDistroNameUnderAnOverride) {
  // The pid in the folder name keeps test runs from sharing one state tree.
  const auto root = std::filesystem::temp_directory_path() /
                    ("kobrethun-gui-status-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  ::setenv("PROGRAMDATA", root.c_str(), 1);
  simhost::SimHost sim;

  // A registered distro without a record: an install that did not finish.
  sim.add_distro("kobrethun-ubuntu");
  // A registered distro with no setup record gets the same page state as PartialInstall in the
  // table above.
  EXPECT_EQ(to_json(status()).dump(), example_for_this_build("status-failed"));

  // The override changes what the engine looks for, not what the page offers.
  ::setenv("KOBRETHUN_WSL_DISTRO", "kr-other", 1);
  // With the override the engine looks for "kr-other", which is not registered, so the state is
  // not_installed, while default_distro still shows the fixed name.
  const StatusReply overridden = status();
  EXPECT_EQ(overridden.state, "not_installed");
  EXPECT_EQ(overridden.default_distro, "kobrethun-ubuntu");
  ::unsetenv("KOBRETHUN_WSL_DISTRO");

  // The record's version and distro match the Installed row of the first test, so the reply must
  // now equal status-installed.
  ASSERT_TRUE(write_setup_json(setup_json_path(),
                               {"1.3.5", "kobrethun-ubuntu", "c", "2026-12-15T22:20:58Z"}));
  EXPECT_EQ(to_json(status()).dump(), example_for_this_build("status-installed"));
  std::filesystem::remove_all(root);
}

TEST(ProductHandler, ServesTheCommandsWithTheProductsOwnPieces) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("kobrethun-gui-product-" + std::to_string(::getpid()));
  ::setenv("PROGRAMDATA", root.c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  simhost::SimHost sim;
  InstallState state;
  testing::FakeShell shell;  // joins its workers before the state goes
  // Returns nullopt when invoke_handler does not take the command; otherwise it blocks on the
  // responder until the handler replies.
  auto call = [&](const std::string& name) {
    auto responder = std::make_shared<testing::FakeResponder>();
    const bool taken = invoke_handler({name, Json::object(), responder}, shell, state);
    return taken ? responder->wait() : std::nullopt;
  };

  // Command names are matched case by case, so "Status" is not taken.
  EXPECT_EQ(call("Status"), std::nullopt);
  const auto status = call("status");
  ASSERT_TRUE(status && status->resolved);
  EXPECT_EQ(status->value.dump(), example_for_this_build("status-not-installed"));
  const auto desktop = call("open_desktop");
  ASSERT_TRUE(desktop && !desktop->resolved);
  EXPECT_EQ(desktop->value.dump(), payload_example("open-desktop-reject-not-installed"));
  const auto reboot = call("reboot_now");
  ASSERT_TRUE(reboot && reboot->resolved);
  // The count covers every schtasks.exe call the simulated host has seen across the handler calls
  // above.
  EXPECT_EQ(sim.calls_to("schtasks.exe").size(), 3u);
}

}  // namespace
}  // namespace kobrethun::gui
