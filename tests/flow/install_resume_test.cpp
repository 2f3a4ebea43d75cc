/*
 * Tests that a new install after an interrupted fresh install continues the already imported
 * distribution, and that an existing distribution is never taken over without a usable in-progress
 * record. InstallResume builds on InstallTest's simulated host, feed, mirror and run().
 * install_again mimics a new button press: it clears the events, the cancel flag and the event
 * hook, takes a preflight claim, then runs. expect_continued checks what the stopped install left
 * behind, then reruns and asserts one import in all, no new image request, an untouched disk, and
 * a setup record in place of the in-progress one.
 */
#include "install_fixture.hpp"

#include "runtime_installer/setup/in_progress_record.hpp"
#include "runtime_installer/flow/install_guard.hpp"
#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kobrethun::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Counts recorded host calls that contain --import. The call log still holds the first run's
// import, so a continued install shows 1.
std::size_t imports(const std::vector<std::string>& calls) {
  return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](const auto& call) {
    return call.find("--import") != std::string::npos;
  }));
}

class InstallResume : public InstallTest {
 protected:
  // What a new press of "Install runtime" does: the preflight, then the install.
  EngineResult<void> install_again() {
    // A hook left from the first run, or a cancel_ still set, would stop this run too, so all
    // three are reset.
    events_.clear();
    cancel_ = false;
    on_event_ = nullptr;
    auto claim = install_preflight([](std::chrono::nanoseconds) {});
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(claim.has_value());
    return run();
  }
  fs::path disk() const { return distro_location_dir() / "ext4.vhdx"; }

  // After a fresh install stopped past the import: a new install with an honest bundle continues
  // the distribution without fetching or importing the image again.
  void expect_continued() {
    ASSERT_TRUE(host_.distro("kobrethun-ubuntu").has_value());
    // The stopped run must have left a record naming this distribution and bundle version; that
    // record is what lets the next install continue it.
    EXPECT_EQ(read_in_progress_record(in_progress_record_path()),
              (InProgressRecord{"kobrethun-ubuntu", "1.3.5"}));
    const std::string disk_text = file_text_of(disk());

    // A new run of the program has a work directory of its own.
    fs::remove_all(work_dir());
    serve_bundle();
    // The image comes from the feed, so an unchanged request count afterwards means no new image
    // download.
    const auto feed_requests = feed_.request_count();
    // Comparing error texts rather than has_value() puts the failure's message into the assertion
    // output.
    ASSERT_EQ(error_text(install_again()), error_text({}));
    EXPECT_EQ(imports(call_lines()), 1u);
    EXPECT_EQ(feed_.request_count(), feed_requests) << "no image download";
    EXPECT_THAT(event_lines(), Not(Contains("importing")));
    EXPECT_EQ(file_text_of(disk()), disk_text) << "the distribution's disk survived";
    EXPECT_TRUE(read_setup_json(setup_json_path()).has_value());
    EXPECT_FALSE(fs::exists(in_progress_record_path()));
  }
};

TEST_F(InstallResume, CancelledDuringTheBundleDownload) {
  serve_bundle();
  // Cancels on the first download event with bytes received once the distribution exists, so the
  // run stops after the import but in the middle of a download.
  on_event_ = [this](const ProgressEvent& e) {
    const auto* d = e.get_if<ProgressEvent::Download>();
    if (d != nullptr && d->received > 0 && host_.distro("kobrethun-ubuntu"))
      cancel_ = true;
  };
  // install_again drops on_event_, so the first run is started by hand.
  serve_image(large_image());
  {
    auto claim = install_preflight([](std::chrono::nanoseconds) {});
    ASSERT_TRUE(claim.has_value());
    ASSERT_EQ(error_text(run()), "install cancelled by the operator");
  }
  ASSERT_TRUE(fs::exists(work_dir() / "kobrethun-1.3.5.tar.gz")) << "cancelled mid-bundle";
  expect_continued();
}

TEST_F(InstallResume, FailingVerification) {
  simhost::BundleSpec recipe;
  // A tampered tarball fails verification after the import, leaving a distribution for
  // expect_continued to check.
  recipe.breakage = simhost::Breakage::TamperedTarball;
  serve_bundle(recipe);
  serve_image(large_image());
  ASSERT_THAT(error_text(install_again()), StartsWith("bundle verification failed: "));
  expect_continued();
}

TEST_F(InstallResume, FailingProvisioning) {
  simhost::BundleSpec recipe;
  // Makes provisioning fail at step 3, after the import, the download and the verification.
  recipe.behaviour.fail_at_step = 3;
  recipe.behaviour.fail_message = "no network";
  serve_bundle(recipe);
  serve_image(large_image());
  ASSERT_EQ(error_text(install_again()), "provisioning step 3 failed: no network");
  expect_continued();
}

TEST_F(InstallResume, ADistributionWithoutAUsableRecordIsNeverTakenOver) {
  serve_image(large_image());
  serve_bundle();
  // A distribution already registered at the location, with a foreign disk. Every case must be
  // refused before any download or import.
  host_.add_distro("kobrethun-ubuntu", "Stopped", distro_location_dir());
  write_file(disk(), "someone else's disk");
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"no record", std::nullopt},
      {"damaged record", R"({"distro": "kobrethun-ubuntu", "bundleVersion": )"},
      {"a record for another distribution",
       R"({"distro": "other-ubuntu", "bundleVersion": "1.3.5"})"},
      {"a record without a version", R"({"distro": "kobrethun-ubuntu", "bundleVersion": ""})"},
  };
  for (const auto& [what, record] : cases) {
    SCOPED_TRACE(what);
    // Cleared each round so that the no-record case has none and every other case starts from only
    // its own text.
    fs::remove(in_progress_record_path());
    if (record)
      write_file(in_progress_record_path(), *record);
    EXPECT_THAT(error_text(install_again()),
                HasSubstr("is already registered but has no KobreThun setup record"));
    // Neither the feed nor the mirror receives a request, because the refusal comes first.
    EXPECT_EQ(feed_.request_count() + mirror_.request_count(), 0u);
    EXPECT_EQ(imports(call_lines()), 0u);
  }
}

}  // namespace
}  // namespace kobrethun::testing
