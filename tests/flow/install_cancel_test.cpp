#include "install_fixture.hpp"

#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kobrethun::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string CANCELLED = "install cancelled by the operator";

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
  // Set at the tarball's closing event, which follows its last read's event with the same
  // count: the download is over, so only the check before the next file can see it.
  bool complete_seen = false;
  on_event_ = [&](const ProgressEvent& e) {
    const auto* d = e.get_if<ProgressEvent::Download>();
    const bool complete = d != nullptr && d->total && d->received == *d->total;
    if (complete && complete_seen)
      cancel_ = true;
    complete_seen = complete;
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
              ElementsAre(HasSubstr("open"), HasSubstr("transfer"), "open", HasSubstr("transfer"),
                          "open", HasSubstr("transfer"), "open", HasSubstr("transfer"), "open",
                          HasSubstr("transfer"), "verifying", "first-boot", HasSubstr("step 1/2"),
                          "failed: " + CANCELLED));
  EXPECT_FALSE(fs::exists(work_dir()));
  EXPECT_EQ(read_setup_json(setup_json_path())->provisioned_at, "2020-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kobrethun::testing
