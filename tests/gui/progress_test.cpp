/*
 * Tests how install progress events become the JSON payloads the page receives. ForwarderRun feeds
 * events through a ProgressForwarder's sink, which updates a shared StepTracker and emits a
 * payload that the run records as JSON text, so each test can compare the latest payload and then
 * the tracker's snapshot. Other tests check the detail text from progress_detail, to_json on
 * invalid UTF-8, ProgressThrottle on a clock the test controls, and the mapping between step names
 * and ordinals.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui_test_support.hpp"
#include "installer_gui/install_progress.hpp"
#include "installer_gui/progress_throttle.hpp"

namespace kobrethun::gui {
namespace {

using testing::payload_example;
using PE = ProgressEvent;

// A download's file name picks its row: this name maps to the image step, while TARBALL and the
// other names used here map to the bundle step.
const std::string IMAGE = "resolute-wsl-amd64.wsl";
const std::string TARBALL = "kobrethun-1.3.5.tar.gz";

// Members initialise in declaration order, so tracker and emitter exist before forwarder is built
// from them. The emitter captures this, so a copied ForwarderRun would still record into the
// original's payloads.
struct ForwarderRun {
  std::vector<std::string> payloads;
  std::shared_ptr<StepTracker> tracker = std::make_shared<StepTracker>();
  ProgressEmitter emitter = [this](const InstallProgress& p) {
    payloads.push_back(to_json(p).dump());
  };
  ProgressForwarder forwarder{tracker, emitter};

  // Relies on the sink emitting one payload per event before it returns; back() on an empty
  // payloads vector would be undefined.
  std::string send(const ProgressEvent& event) {
    forwarder.sink()(event);
    return payloads.back();
  }
};

TEST(ProgressForwarder, FreshInstallMapsEveryEventToThePagesSteps) {
  ForwarderRun run;
  struct Row {
    ProgressEvent event;
    std::string payload;
  };
  const std::vector<Row> rows = {
      {PE::Download{std::nullopt, 0, IMAGE}, payload_example("progress-image-download-no-total")},
      {PE::Download{4194304, 1048576, IMAGE}, payload_example("progress-image-download")},
      {PE::Importing{}, payload_example("progress-import")},
      // A total of 0 is written but not shown.
      {PE::Download{std::nullopt, 0, TARBALL},
       R"({"step":"bundle","detail":"0 bytes","received":0,"completedThrough":3})"},
      {PE::Download{1048576, 65536, TARBALL}, payload_example("progress-bundle-download")},
      {PE::Download{0, 4096, "SHA256SUMS"}, payload_example("progress-bundle-download-zero-total")},
      {PE::Verifying{}, payload_example("progress-verify")},
      {PE::FirstBoot{}, payload_example("progress-boot")},
      // Extract (6) is passed over.
      {PE::ProvisionStep{"packages", 2, 7}, payload_example("progress-provision")},
      {PE::ProvisionStep{"Extras", 8, 9}, payload_example("progress-provision-untitled")},
      // A second provisioning run starts at 1 again; completedThrough never falls back.
      {PE::ProvisionStep{"platform", 1, 7},
       "{\"step\":\"provision\",\"detail\":\"platform \u2014 Checking the platform (systemd, "
       "cgroup v2, WSL)\",\"provisionStep\":1,\"provisionTotal\":7,\"completedThrough\":7}"},
      {PE::Done{}, payload_example("progress-done")},
  };
  // All rows share one tracker, so their order matters: the tarball rows report completedThrough 3
  // because they come after the import, and the repeated platform step keeps 7.
  for (const Row& row : rows) {
    EXPECT_EQ(run.send(row.event), row.payload);
  }
  const auto seen = run.tracker->snapshot();
  EXPECT_EQ(seen.completed_through, 10u);
  EXPECT_EQ(seen.current, InstallStep::Provision);  // Done does not move the current step
}

TEST(ProgressForwarder, FailedChangesNothingAndHasNoDetail) {
  ForwarderRun run;
  run.send(PE::Download{10, 5, TARBALL});
  run.send(PE::FirstBoot{});
  // The failure's message does not reach the payload, and completedThrough stays at the 5 left by
  // FirstBoot.
  EXPECT_EQ(run.send(PE::Failed{"wsl step failed: x"}),
            R"({"step":"failed","completedThrough":5})");
  const auto seen = run.tracker->snapshot();
  EXPECT_EQ(seen.completed_through, 5u);
  EXPECT_EQ(seen.current, InstallStep::Boot);
}

TEST(ProgressForwarder, TheFileNameDecidesTheDownloadsRow) {
  // A run over an installed runtime has no import: its bundle files are still the bundle's.
  ForwarderRun run;
  // With no import first, a bundle download still reports completedThrough 3.
  EXPECT_EQ(run.send(PE::Download{std::nullopt, 0, TARBALL}),
            R"({"step":"bundle","detail":"0 bytes","received":0,"completedThrough":3})");
  EXPECT_EQ(
      run.send(PE::Download{100, 50, "manifest.json.asc"}),
      R"({"step":"bundle","detail":"50 / 100 bytes","received":50,"total":100,"completedThrough":3})");
  EXPECT_EQ(run.send(PE::Verifying{}), payload_example("progress-verify"));

  // Only the image's own name maps to the image row; the import plays no part.
  ForwarderRun fresh;
  fresh.send(PE::Importing{});
  // The import does not turn the image download into anything else, yet completedThrough stays at
  // the 2 the import reached.
  EXPECT_EQ(
      fresh.send(PE::Download{8, 4, IMAGE}),
      R"({"step":"image","detail":"4 / 8 bytes","received":4,"total":8,"completedThrough":2})");
}

TEST(ProgressDetail, ProvisionTitlesComeFromTheIndexOnly) {
  struct Row {
    std::uint32_t index, total;
    std::string detail;
  };
  const std::vector<Row> rows = {
      {3, 9, "s \u2014 Checking the runtime contract (podman \u2265 5, slirp4netns)"},
      {7, 7, "s \u2014 Enforcing forced egress (nftables)"},
      {0, 7, "s \u2014 s"},
      {8, 7, "s \u2014 s"},
  };
  // The title depends only on the index: 3 of 9 still gets step 3's title, while 0 and 8 fall
  // outside the titled range, so the detail repeats the given name.
  for (const Row& row : rows) {
    EXPECT_EQ(progress_detail(PE::ProvisionStep{"s", row.index, row.total}), row.detail)
        << row.index;
  }
  // A count beyond 32 bits prints in full, and with no total only the received bytes appear.
  EXPECT_EQ(progress_detail(PE::Download{std::nullopt, 12345678901, TARBALL}), "12345678901 bytes");
  EXPECT_EQ(progress_detail(PE::Failed{"x"}), std::nullopt);
}

TEST(InstallProgress, InvalidUtf8InADetailReachesThePageAsReplacement) {
  InstallProgress p;
  p.step = InstallStep::Failed;
  p.detail = std::string("bad \xff byte");
  p.completed_through = 3;
  // The 0xff byte is not valid UTF-8; the dump shows U+FFFD in its place instead of failing.
  EXPECT_EQ(to_json(p).dump(),
            "{\"step\":\"failed\",\"detail\":\"bad \uFFFD byte\",\"completedThrough\":3}");
}

// A fast download through the throttle, on a clock the test moves: what reaches the page.
TEST(ProgressThrottle, PassesOneDownloadEventPerIntervalAndNeverHoldsBackAnEnd) {
  using std::chrono::milliseconds;
  // Starts at the clock's epoch; `at` moves it before each call, so every call's time is exact.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> seen;
  // Passes events to the recording callback at most once per 50 ms, reading the time only from the
  // lambda.
  ProgressThrottle throttle([&](const InstallProgress& p) { seen.push_back(to_json(p).dump()); },
                            milliseconds(50), [&] { return now; });
  const auto download = [](InstallStep step, std::uint64_t received, std::optional<std::uint64_t> total) {
    InstallProgress p;
    p.step = step;
    p.received = received;
    p.total = total;
    p.completed_through = ordinal(step);
    return p;
  };
  const auto phase = [](InstallStep step) {
    InstallProgress p;
    p.step = step;
    p.completed_through = ordinal(step);
    return p;
  };
  const auto at = [&](int ms, const InstallProgress& p) {
    now = std::chrono::steady_clock::time_point(milliseconds(ms));
    throttle(p);
  };
  const auto json = [](const InstallProgress& p) { return to_json(p).dump(); };

  // Image events carry a total of 1000, so image(1000) counts as the file's end. Bundle events
  // have no total, so none of them can end a file.
  const auto image = [&](std::uint64_t n) { return download(InstallStep::Image, n, 1000); };
  const auto bundle = [&](std::uint64_t n) { return download(InstallStep::Bundle, n, std::nullopt); };
  at(0, image(0));       // a file begins: passed
  at(1, image(10));      // held, then replaced
  at(2, image(20));      // held
  at(60, image(30));     // an interval since the last: passed, the held one dropped
  at(61, image(40));     // held
  at(62, image(1000));   // the file's end: passed at once
  at(63, phase(InstallStep::Import));
  at(64, bundle(5));     // another step: passed
  at(65, bundle(6));     // held
  at(66, bundle(7));     // held, replacing 6
  at(67, phase(InstallStep::Failed));  // the held bundle event first, then the failure
  // Seven of the eleven inputs arrive. image(10) and image(20) are replaced by image(30) at 60 ms.
  // image(40) is dropped when image(1000) passes at once. bundle(6) is replaced by bundle(7),
  // which the failure flushes first.
  EXPECT_EQ(seen, (std::vector<std::string>{json(image(0)), json(image(30)), json(image(1000)),
                                            json(phase(InstallStep::Import)), json(bundle(5)),
                                            json(bundle(7)), json(phase(InstallStep::Failed))}));
}

TEST(InstallStep, JsonNamesRoundTripInOrdinalOrder) {
  const std::vector<std::string> names = {"engine",       "image", "import",  "bundle",
                                          "verify",       "boot",  "extract", "provision",
                                          "verifyChecks", "done",  "failed",  "awaitingReboot"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The cast requires enumerators numbered 0 to 11 in exactly this order.
    const auto step = static_cast<InstallStep>(i);
    EXPECT_EQ(step_name(step), names[i]);
    EXPECT_EQ(step_from_name(names[i]), step);
  }
  // Names must match exactly; a hyphenated spelling yields no step.
  EXPECT_EQ(step_from_name("verify-checks"), std::nullopt);
}

}  // namespace
}  // namespace kobrethun::gui
