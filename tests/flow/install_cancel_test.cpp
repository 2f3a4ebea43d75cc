#include "install_fixture.hpp"

#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"
#include "runtime_installer/wsl/registry_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kobrethun::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string CANCELLED = "install cancelled by the operator";

// The engine check waits on wsl.exe for up to 15 s a call, and on the host's other tools
// without a limit: a cancel half a second in ends the waiting call there, far sooner than its
// 20 s, and before anything is fetched.
TEST_F(InstallTest, CancelDuringTheEngineCheckEndsTheWaitingCall) {
  // A failing `wsl.exe --status` sends the probe on to these, in this order.
  const std::vector<std::string> probe = {
      "wsl.exe --status",
      "wsl.exe --list",
      "dism.exe /online /get-featureinfo /featurename:VirtualMachinePlatform",
      "sc.exe query wslservice",
      "reg.exe query " + std::string(CBS_REBOOT_PENDING_KEY),
  };
  const auto probe_up_to = [&](std::size_t count) {
    return std::vector<std::string>(probe.begin(), probe.begin() + count);
  };
  const struct {
    std::string scenario;
    std::vector<std::string> calls;
  } cases[] = {
      {"status=hang\n", {"wsl.exe --status"}},
      {"list-verbose=hang\n", {"wsl.exe --status", "wsl.exe --list --verbose"}},
      {"status=fail\ndism.delay-ms=20000\n", probe_up_to(3)},
      {"status=fail\nsc.delay-ms=20000\n", probe_up_to(4)},
      {"status=fail\nreg.delay-ms=20000\n", probe_up_to(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    host_.write_scenario(c.scenario + "hang.seconds=20\n");
    host_.clear_calls();
    events_.clear();
    cancel_ = false;
    std::thread canceller([&] {
      std::this_thread::sleep_for(500ms);
      cancel_ = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = run();
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(error_text(result), CANCELLED);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(event_lines(), (std::vector<std::string>{"failed: " + CANCELLED}));
    EXPECT_EQ(call_lines(), c.calls);
  }
  EXPECT_EQ(feed_.request_count() + mirror_.request_count(), 0u);
}

TEST_F(InstallTest, CancelDuringTheImageDownloadStopsTheTransfer) {
  serve_image(large_image());
  serve_bundle();
  on_event_ = [&](const ProgressEvent& e) {
    if (e.is<ProgressEvent::Download>())
      cancel_ = true;
  };
  const auto result = run();
  EXPECT_EQ(error_text(result), CANCELLED);
  ASSERT_EQ(events_.size(), 2u) << "one transfer event, then the closing one";
  EXPECT_LT(fs::file_size(image_path()), fs::file_size(large_image())) << "partial image kept";
  EXPECT_THAT(call_lines(), Not(Contains(HasSubstr("--import"))));
}

TEST_F(InstallTest, CancelDuringTheImportIsSeenBeforeTheFirstBundleFile) {
  serve_image(large_image());
  serve_bundle();
  on_event_ = [&](const ProgressEvent& e) {
    if (e.is<ProgressEvent::Importing>())
      cancel_ = true;
  };
  const auto result = run();
  EXPECT_EQ(error_text(result), CANCELLED);
  EXPECT_EQ(event_lines().back(), "failed: " + CANCELLED);
  EXPECT_EQ(event_lines()[event_lines().size() - 2], "importing") << "no bundle file opened";
  EXPECT_EQ(mirror_.request_count(), 0u);
  EXPECT_TRUE(host_.distro("kobrethun-ubuntu").has_value()) << "the import ran to its end";
  EXPECT_FALSE(fs::exists(image_path()));
  EXPECT_FALSE(fs::exists(setup_json_path()));
}

TEST_F(InstallTest, CancelBetweenBundleFiles) {
  add_installed_runtime();
  serve_bundle();
  // Set at the tarball's one event with its whole count, sent once the file is closed: only the
  // check before the next file can see it.
  on_event_ = [&](const ProgressEvent& e) {
    const auto* d = e.get_if<ProgressEvent::Download>();
    if (d != nullptr && d->total && d->received == *d->total)
      cancel_ = true;
  };
  const auto result = run();
  EXPECT_EQ(error_text(result), CANCELLED);
  const auto size = std::to_string(fs::file_size(bundle_files_ / "kobrethun-1.3.5.tar.gz"));
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"open", "transfer " + size + "/" + size,
                                                     "failed: " + CANCELLED}));
  EXPECT_EQ(mirror_.request_count(), 1u) << "the second file is never requested";
}

// Verification, the first boot and the extraction never look at the flag: the run goes on to
// the provisioning, which is where it stops.
TEST_F(InstallTest, CancelBeforeProvisioningIsSeenByTheProvisioningRun) {
  add_installed_runtime();
  serve_bundle();
  on_event_ = [&](const ProgressEvent& e) {
    if (e.is<ProgressEvent::Verifying>())
      cancel_ = true;
  };
  const auto result = run();
  EXPECT_EQ(error_text(result), CANCELLED);
  const auto lines = event_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"verifying", "first-boot", "failed: " + CANCELLED}));
  EXPECT_TRUE(fs::is_regular_file(bundle_root() / "install" / "wsl" / "provision-wsl.sh"));
  EXPECT_FALSE(fs::exists(work_dir())) << "a cancelled provisioning run drops the downloads";
  EXPECT_EQ(read_setup_json(setup_json_path())->provisioned_at, "2020-01-01T00:00:00Z");
}

TEST_F(InstallTest, CancelDuringProvisioning) {
  add_installed_runtime();
  // A script that pauses after its first line, so the run is still reading when the flag is set.
  simhost::BundleSpec recipe;
  recipe.tree = scratch_ / "tree";
  ASSERT_TRUE(simhost::write_default_tree(recipe.tree));
  write_file(recipe.tree / "kobrethun-1.3.5" / "install" / "wsl" / "provision-wsl.sh",
             "#!/usr/bin/env bash\necho 'PROVISION 1/2 Checking the platform...'\nsleep 1\n"
             "echo 'PROVISION 2/2 Installing packages...'\necho PROVISION-DONE\n");
  serve_bundle(recipe);
  on_event_ = [&](const ProgressEvent& e) {
    if (e.is<ProgressEvent::ProvisionStep>())
      cancel_ = true;
  };
  const auto result = run();
  EXPECT_EQ(error_text(result), CANCELLED);
  EXPECT_THAT(event_lines(),
              ElementsAre("open", HasSubstr("transfer"), HasSubstr("transfer"),
                          HasSubstr("transfer"), HasSubstr("transfer"), HasSubstr("transfer"),
                          "verifying", "first-boot", HasSubstr("step 1/2"),
                          "failed: " + CANCELLED));
  EXPECT_FALSE(fs::exists(work_dir()));
  EXPECT_EQ(read_setup_json(setup_json_path())->provisioned_at, "2020-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kobrethun::testing
