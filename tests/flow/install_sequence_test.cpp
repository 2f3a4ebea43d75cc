/*
 * Tests the full install flow that InstallTest runs against a simulated host: a fresh install, a
 * rerun over an installed runtime, a systemd restart between two provisioning runs, and a record
 * write that fails after that restart. The helpers build the expected event lines: step_lines for
 * provisioning steps, bundle_lines for the five bundle transfers, with sizes read from the served
 * files, and concat to join them in order. expect_transfers_grow and the per-file download checks
 * pin how download progress rises and ends. RECORD_TEXT pins the exact layout of the written setup
 * record.
 */
#include "install_fixture.hpp"

#include "runtime_installer/setup/bundle_files.hpp"
#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace kobrethun::testing {
namespace {

namespace fs = std::filesystem;

// Step titles in order. Step i's title is TITLES[i - 1], so valid step numbers run from 1 to 7.
const char* const TITLES[] = {"Checking the platform",         "Installing packages",
                              "Checking the runtime contract", "Creating the runtime identities",
                              "Installing the runtime files",  "Starting the runtime services",
                              "Enforcing forced egress"};

// Two step lines per step: its start and its result.
std::vector<std::string> step_lines(unsigned from, unsigned to) {
  std::vector<std::string> lines;
  // Both bounds are inclusive, so step_lines(1, 7) gives 14 lines.
  for (unsigned i = from; i <= to; ++i) {
    // For i = 3 this gives "step 3/7 Checking the runtime contract".
    const std::string prefix = "step " + std::to_string(i) + "/7 ";
    lines.push_back(prefix + TITLES[i - 1]);
    lines.push_back(prefix + TITLES[i - 1]);
  }
  return lines;
}

// One open line, then one full transfer line per bundle file in download order; a 2048-byte file
// gives "transfer 2048/2048".
std::vector<std::string> bundle_lines(const fs::path& files) {
  std::vector<std::string> lines = {"open"};
  for (const char* name : {"kobrethun-1.3.5.tar.gz", "SHA256SUMS", "SHA256SUMS.asc",
                           "manifest.json", "manifest.json.asc"}) {
    // Sizes are read from the served files, so the expectations follow whatever bundle the fixture
    // built.
    const auto size = std::to_string(fs::file_size(files / name));
    lines.push_back("transfer " + size + "/" + size);
  }
  return lines;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Transfer events of one file grow towards their total and never pass it.
void expect_transfers_grow(const std::vector<ProgressEvent>& events) {
  // last is the current file's previous received count. It resets when the file changes or when
  // another kind of event comes between.
  std::uint64_t last = 0;
  std::string file;
  for (const auto& event : events) {
    const auto* d = event.get_if<ProgressEvent::Download>();
    // An opening event with no total and nothing received only announces a file. It is not
    // checked, and the count restarts at zero.
    if (d == nullptr || (!d->total && d->received == 0)) {
      last = 0;
      continue;
    }
    // A new file starts again from zero, so 500 bytes right after another file's 900 is not
    // counted as a decrease.
    if (d->file != file)
      last = 0;
    file = d->file;
    EXPECT_GE(d->received, last);
    // Only a known total bounds the count; without a total, only the growth is checked.
    if (d->total) {
      EXPECT_LE(d->received, *d->total);
    }
    last = d->received;
  }
}

// Matches the record byte for byte: keys in this order and a two-space indent. The UTC timestamp
// differs on every run, so only its shape is checked.
const std::regex RECORD_TEXT(
    "\\{\n  \"bundleVersion\": \"1\\.3\\.5\",\n  \"distro\": \"kobrethun-ubuntu\",\n"
    "  \"repoCommit\": \"5e1f0c9a7d3b2e4f6a8c0b1d3e5f7a9c2b4d6e8f\",\n"
    "  \"provisionedAt\": \"20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z\"\n"
    "\\}");

TEST_F(InstallTest, FreshInstallImportsDownloadsVerifiesAndProvisions) {
  serve_image(large_image());
  serve_bundle();

  ASSERT_TRUE(run()) << error_text(run());

  const auto image_size = std::to_string(fs::file_size(large_image()));
  // The image arrives as one whole transfer line before the import; then come the bundle,
  // verification, first boot, the seven steps and done.
  EXPECT_EQ(event_lines(), concat({{"transfer " + image_size + "/" + image_size, "importing"},
                                   bundle_lines(bundle_files_),
                                   {"verifying", "first-boot"},
                                   step_lines(1, 7),
                                   {"done"}}));
  expect_transfers_grow(events_);
  // Every download event names its file, the opening ones included.
  std::vector<std::string> files;
  for (const auto& event : events_) {
    if (const auto* d = event.get_if<ProgressEvent::Download>()) {
      // Collapses consecutive events of one file, so each file appears once, in download order.
      if (files.empty() || files.back() != d->file)
        files.push_back(d->file);
    }
  }
  EXPECT_EQ(files, (std::vector<std::string>{"resolute-wsl-amd64.wsl", "kobrethun-1.3.5.tar.gz",
                                             "SHA256SUMS", "SHA256SUMS.asc", "manifest.json",
                                             "manifest.json.asc"}));

  const std::string location = distro_location_dir().string();
  const std::string script = (bundle_root() / "install" / "wsl" / "provision-wsl.sh").string();
  // Status, listing, an import at the distribution location as version 2, a boot check, then the
  // provisioning script as root with the bundle root as its source.
  EXPECT_EQ(call_lines(), (std::vector<std::string>{
                              "wsl.exe --status",
                              "wsl.exe --list --verbose",
                              "wsl.exe --import kobrethun-ubuntu " + location + " " +
                                  image_path().string() + " --version 2",
                              "wsl.exe -d kobrethun-ubuntu -- true",
                              "wsl.exe -d kobrethun-ubuntu -u root -- " + script + " --src " +
                                  bundle_root().string(),
                          }));

  EXPECT_TRUE(std::regex_match(file_text_of(setup_json_path()), RECORD_TEXT))
      << file_text_of(setup_json_path());
  // The downloaded image is deleted after the import, while the bundle tarball and its extraction
  // stay.
  EXPECT_FALSE(fs::exists(image_path()));
  EXPECT_TRUE(fs::is_regular_file(work_dir() / "kobrethun-1.3.5.tar.gz"));
  EXPECT_TRUE(fs::is_regular_file(bundle_root() / "bin" / "kobrethun-policy"));
  ASSERT_TRUE(host_.distro("kobrethun-ubuntu").has_value());
  EXPECT_EQ(host_.distro("kobrethun-ubuntu")->location, location);
}

// A row shows a file's latest figures: each file ends on one event with its whole count, and
// only the next file's own figures come after it. A file that a range request finds complete
// ends the same way.
TEST_F(InstallTest, EachBundleFileEndsOnOneEventWithItsWholeCount) {
  using Download = ProgressEvent::Download;
  add_installed_runtime();
  serve_large_bundle();
  // The first pass downloads fresh. The second finds the files already complete and requests them
  // with Range headers.
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "complete files resumed" : "fresh files");
    events_.clear();
    mirror_.clear_requests();
    ASSERT_EQ(error_text(run()), "(succeeded)");
    for (const auto& request : mirror_.requests())
      EXPECT_EQ(request.header("Range").has_value(), resumed) << request.path;

    std::vector<Download> downloads;
    for (const auto& event : events_) {
      if (const auto* d = event.get_if<Download>())
        downloads.push_back(*d);
    }
    ASSERT_FALSE(downloads.empty());
    // The bundle step opens with no total and nothing received, before any file's figures.
    EXPECT_EQ(downloads.front(), (Download{std::nullopt, 0, "kobrethun-1.3.5.tar.gz"}))
        << "the step opens at once";
    // next walks the downloads one file at a time; end is the first event that belongs to a
    // different file.
    auto next = downloads.begin() + 1;
    for (const std::string& name : bundle_file_names()) {
      const std::uint64_t size = fs::file_size(bundle_files_ / name);
      const auto end = std::find_if(next, downloads.end(), [&](const Download& d) {
        return d.file != name;
      });
      ASSERT_NE(next, end) << name << ": no figures";
      EXPECT_GT(next->received, 0u) << name << ": announced with a zero";
      // A file's last event is its full size over its full size, and only one event reaches that
      // count, so a completed file is never reported twice.
      EXPECT_EQ(*(end - 1), (Download{size, size, name}));
      EXPECT_EQ(std::count_if(next, end, [&](const Download& d) { return d.received == size; }),
                1)
          << name;
      next = end;
    }
    // No download events remain after the last bundle file.
    EXPECT_EQ(next, downloads.end());
  }
}

TEST_F(InstallTest, ReRunOverAnInstalledRuntimeSkipsTheImageAndRewritesTheRecord) {
  add_installed_runtime();
  serve_bundle();
  // This file must be gone afterwards, which shows the bundle was extracted anew rather than on
  // top of the old tree.
  write_file(bundle_root() / "stale-from-last-run", "x");

  ASSERT_TRUE(run()) << error_text(run());

  // No image transfer or import lines appear: with the runtime already installed, the flow starts
  // at the bundle.
  EXPECT_EQ(
      event_lines(),
      concat(
          {bundle_lines(bundle_files_), {"verifying", "first-boot"}, step_lines(1, 7), {"done"}}));
  // The feed serves the image, so zero requests means the image was not fetched.
  EXPECT_EQ(feed_.request_count(), 0u);
  EXPECT_THAT(call_lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("--import"))));
  const auto record = read_setup_json(setup_json_path());
  ASSERT_TRUE(record);
  EXPECT_NE(record->provisioned_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(record->repo_commit, "5e1f0c9a7d3b2e4f6a8c0b1d3e5f7a9c2b4d6e8f");
  EXPECT_FALSE(fs::exists(bundle_root() / "stale-from-last-run")) << "re-extracted afresh";
}

TEST_F(InstallTest, SystemdRestartBetweenTwoProvisioningRuns) {
  add_installed_runtime();
  simhost::BundleSpec recipe;
  // The bundle asks for a systemd restart, so provisioning runs twice, with a terminate and a boot
  // check in between.
  recipe.behaviour.systemd_needs_restart = true;
  serve_bundle(recipe);

  ASSERT_TRUE(run()) << error_text(run());

  // The first provisioning run reports only the start of step 1 before the restart; the second run
  // reports all seven steps.
  EXPECT_EQ(event_lines(), concat({bundle_lines(bundle_files_),
                                   {"verifying", "first-boot", "step 1/7 Checking the platform"},
                                   step_lines(1, 7),
                                   {"done"}}));
  const auto calls = call_lines();
  // The restart adds three calls at the end: the terminate, the boot check and the second
  // provisioning run.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[4], "wsl.exe --terminate kobrethun-ubuntu");
  EXPECT_EQ(calls[5], "wsl.exe -d kobrethun-ubuntu -- true");
  EXPECT_THAT(calls[6], ::testing::StartsWith("wsl.exe -d kobrethun-ubuntu -u root -- "));
  EXPECT_TRUE(read_setup_json(setup_json_path()));
  EXPECT_FALSE(fs::exists(work_dir())) << "removed after a restarted run";
}

// The record cannot be written: the downloads stay for a retry even after a restarted run.
TEST_F(InstallTest, RecordWriteFailureAfterARestartKeepsTheDownloads) {
  add_installed_runtime();
  const std::string record = file_text_of(setup_json_path());
  // Made once the install has passed its start, where a folder at that name stops it at once.
  on_event_ = [this](const ProgressEvent& event) {
    if (event.is<ProgressEvent::ProvisionStep>())
      fs::create_directories(root() / "setup.kobrethun-setup-tmp");
  };
  simhost::BundleSpec recipe;
  recipe.behaviour.systemd_needs_restart = true;
  serve_bundle(recipe);

  const auto result = run();
  EXPECT_EQ(error_text(result), "setup state: the setup state file cannot be written");
  // The same error text is also the last event line, with "failed: " in front.
  EXPECT_EQ(event_lines().back(), "failed: setup state: the setup state file cannot be written");
  // The work directory survives this failure, unlike after a successful restarted run.
  EXPECT_TRUE(fs::exists(work_dir()));
  // The earlier record stays byte for byte.
  EXPECT_EQ(file_text_of(setup_json_path()), record);
}

}  // namespace
}  // namespace kobrethun::testing
