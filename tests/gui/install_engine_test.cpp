// The install command over the real engine: simulated host, HTTPS image feed, HTTP bundle mirror.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui_test_support.hpp"
#include "install_fixture.hpp"
#include "installer_gui/commands.hpp"
#include "runtime_installer/flow/install_guard.hpp"
#include "runtime_installer/setup/bundle_files.hpp"
#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"

namespace kobrethun::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeResponder;
using testing::FakeShell;
using testing::payload_example;

// Runs the real install engine behind the command layer, with a hook that sees each engine event
// before the command layer forwards it to the page.
class EngineInstall : public kobrethun::testing::InstallTest {
 protected:
  EngineInstall() {
    // Starts from the product's engine entry and replaces only run_install, so preflight and the
    // guard release stay the product's own.
    context_.engine = EngineEntry::product();
    context_.engine.run_install = [this](const ProgressSink& sink, const std::atomic<bool>& cancel,
                                         const std::string& base_url) {
      // The hook also receives the cancel flag, so a test can ask for a cancel partway through a
      // step and then check the flag.
      const ProgressSink hooked = [&](const ProgressEvent& event) {
        if (on_engine_event_)
          on_engine_event_(event, cancel);
        sink(event);
      };
      // The wrapped sink goes to the real engine together with the page's base URL and the base
      // fixture's settings_.
      return kobrethun::run_install(hooked, cancel, base_url, settings_);
    };
  }

  // Sends a command by name and returns its responder; the test fails if the handler does not take
  // the name.
  std::shared_ptr<FakeResponder> call(const std::string& name, Json args = Json::object()) {
    auto responder = std::make_shared<FakeResponder>();
    EXPECT_TRUE(invoke_handler({name, std::move(args), responder}, shell_, state_, context_));
    return responder;
  }

  // The install's answer; the worker has ended when this returns.
  testing::Answer install() {
    // Allows 60 s for a full install against the local servers; joining the shell afterwards makes
    // sure the worker thread has finished before the flags are read.
    auto answer = call("install", Json{{"baseUrl", base_url_}})->wait(60s);
    shell_.join();
    EXPECT_TRUE(answer.has_value()) << "no answer to install";
    // Both the command layer's flag and the engine's process-wide guard must be clear once the
    // install has answered.
    EXPECT_FALSE(state_.in_progress.load());
    EXPECT_FALSE(INSTALL_IN_PROGRESS.load());
    // On a timeout an empty, unresolved answer is returned, so the caller's assertions fail
    // instead of reading a value that is not there.
    return answer.value_or(testing::Answer{});
  }

  // The step of each payload, runs of one step collapsed.
  std::vector<std::string> step_runs() {
    std::vector<std::string> steps;
    for (const auto& text : shell_.progress()) {
      const std::string step = Json::parse(text)["step"];
      // Example: steps image, image, import, bundle, bundle collapse to image, import, bundle.
      if (steps.empty() || steps.back() != step)
        steps.push_back(step);
    }
    return steps;
  }

  FakeShell shell_;
  InstallState state_;
  CommandContext context_;
  // Runs on the install worker before the command layer sees the event.
  std::function<void(const ProgressEvent&, const std::atomic<bool>&)> on_engine_event_;
};

TEST_F(EngineInstall, FreshInstallEndsWithDoneThenVerifyChecksThenDone) {
  serve_image(kobrethun::testing::large_image());
  serve_bundle();
  const auto answer = install();
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_TRUE(answer.value.is_null());

  // done appears twice: first when the engine finishes, then again after the verify checks that
  // follow it.
  EXPECT_EQ(step_runs(), (std::vector<std::string>{"image", "import", "bundle", "verify", "boot",
                                                   "provision", "done", "verifyChecks", "done"}));
  const auto events = shell_.progress();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{payload_example("progress-done"),
                                      payload_example("progress-verify-checks"),
                                      payload_example("progress-done")}));

  // A successful install writes a setup record that names the bundle version and the distro.
  const auto record = read_setup_json(setup_json_path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->bundle_version, "1.3.5");
  EXPECT_EQ(record->distro, "kobrethun-ubuntu");
}

TEST_F(EngineInstall, RestartPendingHostAwaitsTheRebootWithoutAStep) {
  // The simulated host reports a pending restart, so the engine stops before it fetches anything.
  host_.write_scenario("host=restart-pending\n");
  serve_image(kobrethun::testing::large_image());
  serve_bundle();
  const auto answer = install();
  ASSERT_FALSE(answer.resolved);
  // The record of the shared example, apart from the host's own reason in the detail.
  Json expected = Json::parse(payload_example("failure-reboot-pending"));
  // The detail includes a reason from the host that the shared example cannot know, so only its
  // start is checked; it is then copied into the expected record.
  const std::string detail = answer.value.value("detail", "");
  EXPECT_TRUE(
      detail.starts_with("WSL is installed \u2014 a restart is required to finish the "
                         "setup (a Windows restart is pending"))
      << detail;
  expected["detail"] = detail;
  EXPECT_EQ(answer.value, expected);

  Json awaiting = Json::parse(payload_example("progress-awaiting-reboot"));
  awaiting["detail"] = detail;
  // Two events only: a failed event with nothing completed, then the awaiting-reboot payload
  // carrying the same detail.
  EXPECT_EQ(shell_.progress(), (std::vector<std::string>{
                                   R"({"step":"failed","completedThrough":0})", awaiting.dump()}));
  // Neither server received a request and no setup record was written.
  EXPECT_EQ(feed_.request_count() + mirror_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(setup_json_path()));
}

TEST_F(EngineInstall, CancelDuringTheBundleDownloadNamesTheBundleStep) {
  serve_image(kobrethun::testing::large_image());
  serve_bundle();
  bool imported = false;
  bool cancelled = false;
  // Cancels at the first Download event after Importing, which is the bundle download rather than
  // the image download; the cancelled flag makes sure only one cancel is sent.
  on_engine_event_ = [&](const ProgressEvent& event, const std::atomic<bool>& cancel) {
    imported = imported || event.is<ProgressEvent::Importing>();
    if (!imported || cancelled || !event.is<ProgressEvent::Download>())
      return;
    cancelled = true;
    // cancel answers straight away, so a zero wait is enough.
    EXPECT_TRUE(call("cancel")->wait(0ms)->resolved);
    // Set by the time the page hears the answer: the engine sees it at its next check.
    EXPECT_TRUE(cancel.load());
  };
  const auto answer = install();
  ASSERT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value.dump(), payload_example("failure-cancelled"));
  const auto events = shell_.progress();
  ASSERT_FALSE(events.empty());
  // The final event is a failed event with the operator-cancel detail and the completedThrough of
  // the bundle step.
  EXPECT_EQ(
      events.back(),
      R"({"step":"failed","detail":"install cancelled by the operator","completedThrough":3})");
  EXPECT_FALSE(fs::exists(setup_json_path()));
}

// No event precedes the engine check, so its cancel has no step, as every failure of the check.
TEST_F(EngineInstall, CancelDuringAHangingEngineCheckAnswersAtOnce) {
  // The host's status query hangs for 20 s, so the install sits in the engine check until the
  // cancel arrives.
  host_.write_scenario("status=hang\nhang.seconds=20\n");
  // The cancel comes from another thread after half a second, while install() is blocked waiting
  // for its answer.
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(call("cancel")->wait(0ms)->resolved);
  });
  const auto start = std::chrono::steady_clock::now();
  const auto answer = install();
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  // Far below the 20 s hang: the cancel must end the wait, not the end of the hang.
  EXPECT_LT(took, 5s);
  ASSERT_FALSE(answer.resolved);
  Json expected = Json::parse(payload_example("failure-cancelled"));
  // The same record as the shared cancelled example, without the step key.
  expected.erase("step");
  EXPECT_EQ(answer.value, expected);
  EXPECT_EQ(
      shell_.progress(),
      (std::vector<std::string>{
          R"({"step":"failed","completedThrough":0})",
          R"({"step":"failed","detail":"install cancelled by the operator","completedThrough":0})"}));
}

// Through the throttle: each bundle file's figures end on its whole count, and nothing but the
// next file's figures follows them.
TEST_F(EngineInstall, EachBundleFileReachesThePageWhole) {
  add_installed_runtime();
  serve_large_bundle();
  ASSERT_TRUE(install().resolved);

  // The last payload of each run of one total, as the page would draw it.
  std::vector<std::string> ends;
  std::optional<Json> previous_total;
  for (const auto& text : shell_.progress()) {
    const Json payload = Json::parse(text);
    if (payload["step"] != "bundle")
      continue;
    // A payload without a total gives a null Json, so the opening "0 bytes" payload forms a group
    // of its own.
    const Json total = payload.value("total", Json());
    // Payloads with the same total belong to one file, so each later one replaces the last kept
    // detail; a new total starts a new entry.
    if (previous_total == total)
      ends.back() = payload["detail"];
    else
      ends.push_back(payload["detail"]);
    previous_total = total;
  }
  // Expected ends: "0 bytes", then "n / n bytes" for each file in order. Adjacent files of equal
  // size collapse into one entry, just as the grouping above would merge them.
  std::vector<std::string> expected = {"0 bytes"};
  for (const std::string& name : bundle_file_names()) {
    const auto size = std::to_string(fs::file_size(bundle_files_ / name));
    if (expected.back() != size + " / " + size + " bytes")
      expected.push_back(size + " / " + size + " bytes");
  }
  EXPECT_EQ(ends, expected);
}

}  // namespace
}  // namespace kobrethun::gui
