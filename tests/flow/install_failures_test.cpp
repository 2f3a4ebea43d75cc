/*
 * Drives whole install runs through the InstallTest fixture, using a scripted host, an image feed
 * and a bundle mirror. Each test checks the error text, the events and what is left on disk. Every
 * failed run must end with exactly one Failed event carrying that text, with no Failed or Done
 * before it. Table-driven tests reset events_ and the host scenario for each case. Host refusals
 * must stop before any fetch, and image checks must stop before the import. The tests also fix
 * which failures keep the image, the work directory and the old setup record for a retry.
 */
#include "install_fixture.hpp"

#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kobrethun::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// This provisioned_at value must still be in the setup record after a failed provisioning. Finding
// it shows the run did not rewrite the record.
const std::string OLD_RECORD_TIME = "2020-01-01T00:00:00Z";

// Only the closing event of the run, and exactly one.
void expect_one_failed_event(const std::vector<ProgressEvent>& events, const std::string& text) {
  // ASSERT returns early, so events.back() is never reached on an empty list.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ProgressEvent(ProgressEvent::Failed{text}));
  // The condition i + 1 < size skips the closing event and cannot underflow. A one-event list runs
  // no iterations.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_FALSE(events[i].is<ProgressEvent::Failed>() || events[i].is<ProgressEvent::Done>());
  }
}

// A host condition to simulate. `registered` adds the distro before the run. `text` is matched as
// a prefix, so long messages may be cut short.
struct HostCase {
  const char* what;
  const char* scenario;
  bool registered;
  std::string text;
};

TEST_F(InstallTest, HostThatCannotTakeTheRuntimeFailsBeforeAnyEvent) {
  const std::vector<HostCase> cases = {
      {"restart pending", "host=restart-pending\n", false,
       "WSL is installed \u2014 a restart is required to finish the setup (a Windows restart is "
       "pending and WSL2 is not yet activated: "},
      {"WSL missing", "host=wsl-missing\n", false,
       "WSL2 is not installed on this host. Install it from an elevated terminal with `wsl "
       "--install --no-distribution` (Microsoft official source), then retry. This app does not "
       "elevate itself."},
      {"registered without a record", "", true,
       "a WSL distro named kobrethun-ubuntu is already registered but has no KobreThun setup "
       "record. Uninstall the KobreThun runtime (this also unregisters the distro) and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    host_.write_scenario(c.scenario);
    // The distro is registered without a setup record, which the run must refuse.
    if (c.registered)
      host_.add_distro("kobrethun-ubuntu");
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_THAT(error_text(result), ::testing::StartsWith(c.text));
    // The refusal happens before any progress, so the Failed event is the only one.
    ASSERT_EQ(events_.size(), 1u);
    expect_one_failed_event(events_, error_text(result));
    EXPECT_EQ(feed_.request_count() + mirror_.request_count(), 0u);
    EXPECT_FALSE(fs::exists(work_dir()));
  }
}

// `kept` records whether image_path still exists after the refusal.
struct ImageCase {
  const char* what;
  std::uint64_t size;
  std::optional<std::string> published;  // nullopt: the real digest
  bool listed;
  std::string text;
  bool kept;  // only an image refused for its own bytes is deleted
};

TEST_F(InstallTest, ImageChecksFailBeforeTheImport) {
  const std::string zeros(64, '0');
  // One byte under MIN_IMAGE_BYTES is refused by size. At exactly MIN_IMAGE_BYTES, a SHA256SUMS
  // with no entry for the image fails next. A published digest that differs fails the hash
  // comparison.
  const std::vector<ImageCase> cases = {
      {"one byte under the floor", MIN_IMAGE_BYTES - 1, std::nullopt, true,
       "Ubuntu WSL image: the Ubuntu WSL image download is only 104857599 bytes (expected "
       ">104857600); the download source may be unavailable",
       false},
      {"at the floor, but the feed lists no such image", MIN_IMAGE_BYTES, std::nullopt, false,
       "Ubuntu WSL image: SHA256SUMS has no entry for resolute-wsl-amd64.wsl", true},
      {"a digest that differs", MIN_IMAGE_BYTES, zeros, true,
       "Ubuntu WSL image: Ubuntu WSL image SHA256 mismatch (published " + zeros + ", actual ",
       false},
  };
  serve_bundle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    // Each size gets its own sparse source file. Removing image_path makes every case download
    // again instead of reusing the previous case's image.
    const fs::path image = scratch_ / "images" / std::to_string(c.size);
    make_sparse_file(image, c.size);
    fs::remove(image_path());
    serve_image(image, c.published);
    if (!c.listed)
      feed_.serve("/feed/SHA256SUMS", Body::bytes(std::string(64, 'a') + "  other\n"));

    const auto result = run();
    EXPECT_THAT(error_text(result), ::testing::StartsWith(c.text));
    expect_one_failed_event(events_, error_text(result));
    EXPECT_THAT(event_lines(), Not(Contains("importing")));
    EXPECT_EQ(fs::exists(image_path()), c.kept);
    EXPECT_EQ(mirror_.request_count(), 0u);
    // None of the image failures may reach the import or the bundle mirror.
    EXPECT_THAT(call_lines(), Not(Contains(HasSubstr("--import"))));
  }
}

TEST_F(InstallTest, RetryAfterADamagedImageDownloadsItAfreshAndImports) {
  // The right size, one byte wrong: a resumed Retry would ask for a range past the end.
  const fs::path damaged = scratch_ / "damaged-image";
  // The damaged copy has the good image's size and differs only at byte 1000, which the next block
  // overwrites.
  make_sparse_file(damaged, fs::file_size(large_image()));
  {
    std::fstream out(damaged, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(1000);
    out.put('x');
  }
  serve_bundle();
  serve_image(large_image());
  // Served after serve_image, the damaged file replaces the image at its feed path for the first
  // run only.
  feed_.serve("/feed/resolute-wsl-amd64.wsl", Body::file(damaged));

  const auto failed = run();
  EXPECT_THAT(error_text(failed), HasSubstr("Ubuntu WSL image SHA256 mismatch"));

  // Serving the good image again and clearing the request log means the loop below inspects only
  // the retry's requests.
  serve_image(large_image());
  feed_.clear_requests();
  events_.clear();
  const auto retried = run();
  EXPECT_EQ(error_text(retried), "(succeeded)");
  EXPECT_THAT(event_lines(), Contains("importing"));
  // No Range header shows the retry fetched from byte 0 and did not resume from the deleted image.
  for (const auto& request : feed_.requests()) {
    EXPECT_FALSE(request.header("Range")) << request.path;
  }
}

TEST_F(InstallTest, FeedChecksumListUnavailable) {
  const fs::path image = scratch_ / "image";
  make_sparse_file(image, MIN_IMAGE_BYTES);
  serve_image(image);
  Behaviour missing;
  missing.status = 404;
  // Only SHA256SUMS answers 404, and the image itself is still served. The error must name the
  // checksum list's HTTP failure.
  feed_.set_behaviour("/feed/SHA256SUMS", missing);
  const auto result = run();
  EXPECT_THAT(error_text(result),
              ::testing::StartsWith("Ubuntu WSL image: SHA256SUMS HTTP error: "));
}

// When restart_pending is set, the host scenario switches to a pending restart as soon as the
// Importing event arrives.
struct ImportCase {
  const char* what;
  std::string scenario;
  std::string text;
  bool restart_pending = false;
};

TEST_F(InstallTest, ImportFailuresKeepTheImage) {
  // "already exists" on standard error maps to the registered-distro message. The same words only
  // on standard output, with E_FAIL on standard error, fall back to the plain exit-code message,
  // as does exit code 3.
  const std::vector<ImportCase> cases = {
      {"already exists on standard error", "import=exists\n",
       "a WSL distro named kobrethun-ubuntu is already registered but has no KobreThun setup "
       "record. Uninstall the KobreThun runtime (this also unregisters the distro) and retry."},
      {"already exists only on standard output",
       "import.code=1\nimport.stdout=Error: already exists\\r\\n\nimport.stderr=E_FAIL\\r\\n\n",
       "wsl step failed: wsl --import failed with exit code 1"},
      {"another exit code", "import.code=3\nimport.stderr=Something else\\r\\n\n",
       "wsl step failed: wsl --import failed with exit code 3"},
      {"the host needs a restart", "",
       "WSL is installed \u2014 a restart is required to finish the setup", true},
  };
  const fs::path image = scratch_ / "image";
  make_sparse_file(image, MIN_IMAGE_BYTES);
  serve_image(image);
  serve_bundle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    host_.write_scenario(c.scenario);
    // The host is ready at the start and turns out to need a restart only at the import.
    on_event_ = [&](const ProgressEvent& e) {
      if (c.restart_pending && e.is<ProgressEvent::Importing>()) {
        host_.write_scenario("host=restart-pending\n");
      }
    };
    const auto result = run();
    EXPECT_THAT(error_text(result), ::testing::StartsWith(c.text));
    expect_one_failed_event(events_, error_text(result));
    EXPECT_THAT(event_lines(), Contains("importing"));
    EXPECT_TRUE(fs::exists(image_path())) << "the image is kept";
    EXPECT_TRUE(fs::is_directory(distro_location_dir()));
    EXPECT_EQ(mirror_.request_count(), 0u);
    // The stand-in registers before its scripted exit code; start the next case unregistered.
    host_.write_scenario("");
    fs::remove(host_.dir() / simhost::STATE_FILE);
    fs::remove_all(root());
  }
}

// wsl.exe disappears just before the step that runs it: the runner cannot start it.
TEST_F(InstallTest, WslThatCannotBeStartedAtTheImportOrTheFirstBoot) {
  const fs::path image = scratch_ / "image";
  make_sparse_file(image, MIN_IMAGE_BYTES);
  serve_image(image);
  serve_bundle();
  const std::string path = std::getenv("PATH");
  for (const bool at_import : {true, false}) {
    SCOPED_TRACE(at_import ? "import" : "first boot");
    events_.clear();
    fs::remove(host_.dir() / simhost::STATE_FILE);
    on_event_ = [&](const ProgressEvent& e) {
      // Pointing PATH at an empty scratch directory on the chosen event makes the next wsl.exe
      // launch fail.
      if (at_import ? e.is<ProgressEvent::Importing>() : e.is<ProgressEvent::FirstBoot>()) {
        ::setenv("PATH", (scratch_ / "temp").c_str(), 1);
      }
    };
    const auto result = run();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(error_text(result),
              "wsl step failed: WSL is unavailable: wsl is not installed on this host");
    // Neither failure point may leave an extraction directory behind.
    EXPECT_FALSE(fs::exists(extraction_dir()));
  }
}

TEST_F(InstallTest, BundleThatFailsVerificationIsNeverExtracted) {
  add_installed_runtime();
  const std::string record = file_text_of(setup_json_path());
  simhost::BundleSpec recipe;
  // The tarball is tampered with after its digest is published, so verification must refuse it.
  recipe.breakage = simhost::Breakage::TamperedTarball;
  serve_bundle(recipe);

  const auto result = run();
  EXPECT_THAT(error_text(result), ::testing::StartsWith("bundle verification failed: "));
  expect_one_failed_event(events_, error_text(result));
  EXPECT_THAT(event_lines(), Not(Contains("first-boot")));
  EXPECT_FALSE(fs::exists(extraction_dir()));
  EXPECT_FALSE(fs::exists(work_dir() / "kobrethun-1.3.5.tar.gz")) << "a retry fetches it afresh";
  // The setup record must be byte-for-byte what add_installed_runtime wrote.
  EXPECT_EQ(file_text_of(setup_json_path()), record);
}

TEST_F(InstallTest, RetryAfterAMisplacedResumeDownloadsTheBundleAfresh) {
  add_installed_runtime();
  serve_bundle();
  const std::string tarball = "kobrethun-1.3.5.tar.gz";
  // An earlier attempt left the tarball's first bytes; the mirror then resumes from byte 0.
  const std::string whole = file_text_of(bundle_files_ / tarball);
  fs::create_directories(work_dir());
  // Half the tarball is left in the work directory. The mirror's misplaced range answer appends
  // the file from byte 0, so the joined bytes cannot match the published SHA256.
  write_file(work_dir() / tarball, whole.substr(0, whole.size() / 2));
  mirror_.set_behaviour("/bundle/", Behaviour{.ranges = RangeMode::Misplaced});

  const auto failed = run();
  EXPECT_EQ(error_text(failed), "bundle verification failed: SHA256 mismatch for " + tarball);

  mirror_.set_behaviour("/bundle/", Behaviour{});
  mirror_.clear_requests();
  events_.clear();
  const auto retried = run();
  EXPECT_EQ(error_text(retried), "(succeeded)");
  ASSERT_FALSE(mirror_.requests().empty());
  // The failed tarball was deleted, so the retry asks for whole files and no request carries a
  // Range header.
  for (const auto& request : mirror_.requests()) {
    EXPECT_FALSE(request.header("Range")) << request.path;
  }
}

TEST_F(InstallTest, TarballWithoutARequiredFile) {
  add_installed_runtime();
  simhost::BundleSpec recipe;
  recipe.tree = scratch_ / "tree";
  ASSERT_TRUE(simhost::write_default_tree(recipe.tree));
  // tar itself exits 0, but the check for required files reports the removed kobrethun-policy by
  // its full path.
  fs::remove(recipe.tree / "kobrethun-1.3.5" / "bin" / "kobrethun-policy");
  serve_bundle(recipe);

  const auto result = run();
  EXPECT_EQ(error_text(result),
            "bundle extraction failed: the bundle tarball could not be extracted (tar exit 0); "
            "missing: " +
                (bundle_root() / "bin" / "kobrethun-policy").string());
  EXPECT_TRUE(fs::is_regular_file(bundle_root() / "bin" / "kobrethun-proxy"));
  EXPECT_TRUE(fs::exists(work_dir()));
  // Files that were present are still extracted and the work directory is kept. Provisioning never
  // starts, so no command runs as root.
  EXPECT_THAT(call_lines(), Not(Contains(HasSubstr("-u root"))));
}

TEST_F(InstallTest, ProvisioningFailureLaterThanTheFirstStepIsNotRetried) {
  add_installed_runtime();
  simhost::BundleSpec recipe;
  // A failure at step 2 is not treated as a systemd problem: there is no --terminate, and the
  // downloads and the old record both stay.
  recipe.behaviour.fail_at_step = 2;
  recipe.behaviour.fail_message = "apt failed: systemd is not running";
  serve_bundle(recipe);

  const auto result = run();
  EXPECT_EQ(error_text(result), "provisioning step 2 failed: apt failed: systemd is not running");
  EXPECT_THAT(call_lines(), Not(Contains(HasSubstr("--terminate"))));
  EXPECT_TRUE(fs::exists(work_dir())) << "kept for a retry";
  EXPECT_TRUE(fs::is_regular_file(bundle_root() / "install" / "wsl" / "provision-wsl.sh"));
  EXPECT_EQ(read_setup_json(setup_json_path())->provisioned_at, OLD_RECORD_TIME);
}

TEST_F(InstallTest, FirstStepSystemdFailureRestartsEvenWhenTheRestartFails) {
  add_installed_runtime();
  // Both the terminate and the boot are scripted to fail. The restart sequence must still run and
  // be followed by a second provisioning attempt.
  host_.write_scenario("terminate=fail\nboot=fail\n");
  simhost::BundleSpec recipe;
  recipe.behaviour.fail_at_step = 1;
  recipe.behaviour.fail_message = "SYSTEMD is not PID 1";
  serve_bundle(recipe);

  const auto result = run();
  EXPECT_EQ(error_text(result), "provisioning step 1 failed: SYSTEMD is not PID 1");
  const auto calls = call_lines();
  // Seven calls in total: indices 4 and 5 are the terminate and the boot, and index 6 repeats the
  // provisioning call at index 3.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[4], "wsl.exe --terminate kobrethun-ubuntu");
  EXPECT_EQ(calls[5], "wsl.exe -d kobrethun-ubuntu -- true");
  EXPECT_EQ(calls[6], calls[3]) << "the second provisioning run";
  // After the second attempt fails, the work directory is removed, yet provisioned_at keeps its
  // old value.
  EXPECT_FALSE(fs::exists(work_dir()));
  EXPECT_EQ(read_setup_json(setup_json_path())->provisioned_at, OLD_RECORD_TIME);
}

}  // namespace
}  // namespace kobrethun::testing
