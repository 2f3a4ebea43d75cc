/*
 * Tests run_provisioner. It runs the bundle's provision-wsl.sh through wsl.exe on a simulated
 * host, turns PROVISION lines into ProvisionStep events, writes the script's standard error to a
 * log, and decides the result from the markers or from the exit code. The fixture builds a
 * per-process temporary tree holding the extraction and the log directory, and each test writes
 * its own script body. run() records step events and calls on_event_ with the running count, so a
 * test can react mid-run, for instance by creating a file the script waits for or by setting
 * cancel_. The tests cover live delivery, markers, exit codes, UTF-16LE, cancels, log errors and
 * the wait after the final marker.
 */
#include "runtime_installer/flow/provisioner.hpp"

#include "platform/environment.hpp"
#include "runtime_installer/flow/bundle_extract.hpp"
#include "runtime_installer/setup/state_paths.hpp"
#include "simhost/testing/sim_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utf16le.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kobrethun {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Step = ProgressEvent::ProvisionStep;

// Reads in binary so that line ends are compared as written.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
std::string error_text(const EngineResult<T>& result) {
  // Maps success to a fixed text, so one EXPECT_EQ can compare either outcome.
  return result ? "(success)" : engine_error_message(result.error());
}

class Provisioner : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes out of each other's trees.
    base_ = platform::temp_directory() /
            ("kobrethun-provision-test-" + std::to_string(platform::process_id()));
    // Clears anything an earlier aborted run left behind.
    fs::remove_all(base_);
    extraction_ = base_ / "bundle";
    log_dir_ = base_ / "work";
    // Creates the extraction directories up to the script's folder. The log directory is not
    // created here.
    fs::create_directories(script_path().parent_path());
    // The provisioner targets this distribution, so it must exist on the host.
    host_.add_distro("kobrethun-ubuntu");
  }
  void TearDown() override {
    // Errors are ignored so that a failed cleanup never fails the test.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  fs::path root() const { return bundle_root(extraction_); }
  fs::path script_path() const { return root() / "install" / "wsl" / "provision-wsl.sh"; }
  fs::path log_path() const { return log_dir_ / "provisioner.log"; }

  void script(const std::string& body) { std::ofstream(script_path()) << body << "\n"; }

  EngineResult<void> run() {
    events_.clear();
    return run_provisioner(
        extraction_, log_dir_,
        [&](const ProgressEvent& event) {
          const auto* step = event.get_if<Step>();
          // Every event must be a step. An ASSERT inside the lambda returns only from the lambda:
          // it fails the test, but the run goes on.
          ASSERT_NE(step, nullptr);
          events_.push_back(*step);
          if (on_event_)
            on_event_(events_.size());
        },
        cancel_);
  }

  simhost::SimHost host_;
  fs::path base_, extraction_, log_dir_;
  std::vector<Step> events_;
  std::function<void(std::size_t)> on_event_;
  // Atomic because some tests set it from another thread while run_provisioner reads it.
  std::atomic<bool> cancel_{false};
};

TEST_F(Provisioner, ArgumentsNameTheScriptAndTheBundleRootAsTheDistributionSeesThem) {
  // Paths are joined with forward slashes. The bundle root kobrethun-1.3.5 sits under the given
  // extraction, and the script sits under that root.
  EXPECT_THAT(provisioner_args("/x/bundle"),
              ElementsAre("-d", "kobrethun-ubuntu", "-u", "root", "--",
                          "/x/bundle/kobrethun-1.3.5/install/wsl/provision-wsl.sh", "--src",
                          "/x/bundle/kobrethun-1.3.5"));
}

TEST_F(Provisioner, StepsArriveAsTheScriptPrintsThemAndDoneEndsTheRun) {
  // The script goes on only once the engine has reported its first step, so an engine that
  // held events back until the end would fail here rather than pass.
  script(R"(test "$1" = --src || exit 9
echo "PROVISION 1/3 Preparing..."
echo "free text from a command"
echo "a warning for the log" >&2
for i in $(seq 1 1000); do [ -e "$2/go" ] && break; sleep 0.01; done
[ -e "$2/go" ] || { echo "PROVISION-FAILED no event before the script went on"; exit 1; }
echo "PROVISION 1/3 Preparing OK"
printf 'PROVISION 2/3 Networking SKIPPED (offline)\r\n'
echo "PROVISION-DONE"
echo "PROVISION 3/3 Never...")");
  // Creates the go file as soon as the first step arrives, which ends the script's wait of up to
  // 1000 × 10 ms. Had events been held back, the script would print PROVISION-FAILED.
  on_event_ = [&](std::size_t count) {
    if (count == 1)
      std::ofstream(root() / "go") << "";
  };
  const auto result = run();
  ASSERT_TRUE(result.has_value()) << error_text(result);
  // A start line and its OK line give equal events. Free text gives none, and neither does the
  // line after PROVISION-DONE. The CRLF-ended SKIPPED line still parses as step 2.
  EXPECT_THAT(events_, ElementsAre(Step{"Preparing", 1, 3}, Step{"Preparing", 1, 3},
                                   Step{"Networking", 2, 3}));
  // Only standard error reaches the log; standard output is parsed, not logged.
  EXPECT_EQ(read_text(log_path()), "a warning for the log\n");
  const auto calls = host_.calls_to("wsl.exe");
  // Exactly one wsl.exe call, with the arguments that provisioner_args gives for this extraction.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, provisioner_args(extraction_));
}

TEST_F(Provisioner, TheLogGoesToTheProvisionersWorkDirectoryByDefault) {
  script("echo 'from the script' >&2; echo PROVISION-DONE");
  // Without a log directory argument, the log goes under temp_work_dir("provisioner").
  const fs::path log = temp_work_dir("provisioner") / "provisioner.log";
  const auto result = run_provisioner(
      extraction_, [](const ProgressEvent&) {}, cancel_);
  ASSERT_TRUE(result.has_value()) << error_text(result);
  EXPECT_EQ(read_text(log), "from the script\n");
  // That directory lies outside base_, so TearDown would not remove it.
  fs::remove_all(log.parent_path());
}

TEST_F(Provisioner, FailedMarkerNamesTheLastStep) {
  script(R"(for i in 1 2 3; do echo "PROVISION $i/7 Step$i..."; done
echo "PROVISION-FAILED boom"
exit 0)");
  const auto result = run();
  ASSERT_FALSE(result.has_value());
  // The failure carries the text after the marker and the number of the last step seen, 3 here.
  EXPECT_EQ(result.error(), EngineError(EngineError::Provision{"boom", 3}));
  EXPECT_EQ(error_text(result), "provisioning step 3 failed: boom");
  EXPECT_EQ(events_.size(), 3u);
}

TEST_F(Provisioner, WithoutAMarkerTheExitCodeDecides) {
  struct Row {
    std::string body;
    std::string expected;  // {log} stands for the log file's path
  };
  // Without a parsed marker, the exit code alone decides. The last row shows that a bare
  // PROVISION-FAILED does not fail a run that exits 0.
  const std::vector<Row> rows = {
      {"echo 'PROVISION 1/1 Quiet...'; exit 0", "(success)"},
      {"echo 'PROVISION 1/1 Quiet...'; exit 2",
       "wsl step failed: the provisioner exited with code 2 without PROVISION-DONE (log: {log})"},
      // A last marker without its line end is never parsed.
      {"printf 'PROVISION-DONE'; exit 3",
       "wsl step failed: the provisioner exited with code 3 without PROVISION-DONE (log: {log})"},
      {"printf 'PROVISION-DONE'", "(success)"},
      {"echo 'PROVISION-FAILED'; echo 'PROVISION-DONE '; exit 0", "(success)"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each run writes its own line to the log, which must hold only that run's output.
    script("echo 'run " + std::to_string(i) + "' >&2\n" + rows[i].body);
    std::string expected = rows[i].expected;
    if (const auto at = expected.find("{log}"); at != std::string::npos) {
      // 5 is the length of "{log}".
      expected.replace(at, 5, log_path().string());
    }
    EXPECT_EQ(error_text(run()), expected) << rows[i].body;
    // The log holds only this run's line, which shows each run starts the log afresh.
    EXPECT_EQ(read_text(log_path()), "run " + std::to_string(i) + "\n");
  }
}

TEST_F(Provisioner, Utf16LeOutputIsDecodedAlsoWhenSplitAcrossReads) {
  // wsl.exe's own notice comes first in UTF-16LE; then the script writes one UTF-16LE step line
  // in two whole-unit writes with a pause between (the cutter's own tests pin every split). The
  // encoding is decided per read, so the UTF-8 line waits until the wide one has been reported.
  host_.set("provision.notice", "wsl: Failed to start the systemd user session for 'root'.\r\n");
  const std::string line = utf16le("PROVISION 1/2 Wide step...\r\n");
  // 22 bytes is 11 UTF-16 units: an even cut in the middle of the line, so neither part ends the
  // line alone.
  std::ofstream(root() / "part1", std::ios::binary) << line.substr(0, 22);
  std::ofstream(root() / "part2", std::ios::binary) << line.substr(22);
  script(R"(cat "$2/part1"; sleep 0.1; cat "$2/part2"
for i in $(seq 1 1000); do [ -e "$2/go" ] && break; sleep 0.01; done
echo 'PROVISION 2/2 Narrow...')");
  on_event_ = [&](std::size_t count) {
    if (count == 1)
      std::ofstream(root() / "go") << "";
  };
  const auto result = run();
  ASSERT_TRUE(result.has_value()) << error_text(result);
  // The notice yields no step; only PROVISION lines become events.
  EXPECT_THAT(events_, ElementsAre(Step{"Wide step", 1, 2}, Step{"Narrow", 2, 2}));
}

TEST_F(Provisioner, CancelReturnsAtTheNextReadAndLetsTheChildRun) {
  // The script never ends by itself, even once its output pipe is gone.
  script(R"(echo $$ > "$2/pid"
trap '' PIPE
i=0
while true; do i=$((i+1)); echo "PROVISION $i/1000 Looping..."; sleep 0.05; done)");
  on_event_ = [&](std::size_t count) {
    // Cancels at the second step; the run returns at its next read.
    if (count == 2)
      cancel_ = true;
  };
  const auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_text(result), "install cancelled by the operator");
  EXPECT_GE(events_.size(), 2u);
  const pid_t pid = std::stoi(read_text(root() / "pid"));
  // Signal 0 only checks that the process exists, so success means the cancel left the script
  // running.
  EXPECT_EQ(::kill(pid, 0), 0) << "the provisioner was stopped, not let go";
  ::kill(pid, SIGKILL);
}

TEST_F(Provisioner, SystemdFirstRunFailsAtStepOneThenTheScriptRuns) {
  // In this simulated mode, the first provisioning call fails at step 1 with a systemd message,
  // and the next call runs the script.
  host_.set("provision", "systemd-first");
  script("echo PROVISION-DONE");
  const auto first = run();
  ASSERT_FALSE(first.has_value());
  ASSERT_TRUE(first.error().is<EngineError::Provision>());
  const auto& failure = std::get<EngineError::Provision>(first.error().value);
  EXPECT_EQ(failure.step, 1u);
  EXPECT_THAT(failure.message, ::testing::HasSubstr("systemd"));
  // The second run succeeds because the script prints PROVISION-DONE.
  EXPECT_TRUE(run().has_value());
}

TEST_F(Provisioner, FailuresOutsideTheMarkerProtocol) {
  script("echo PROVISION-DONE");

  // The distribution is not registered: wsl.exe says so in its own words and exits non-zero.
  {
    simhost::SimHost empty;
    EXPECT_THAT(error_text(run()),
                ::testing::StartsWith("wsl step failed: the provisioner exited with code 1 "
                                      "without PROVISION-DONE (log: "));
  }

  log_dir_ = base_ / "a-file";
  // A plain file where the log directory belongs makes the log impossible to create; the error
  // names that path.
  std::ofstream(log_dir_) << "not a directory";
  EXPECT_EQ(error_text(run()),
            "wsl step failed: the provisioner log file cannot be created: the "
            "work directory " +
                log_dir_.string() + " is in the way as a link or a file; remove it and try again");

  log_dir_ = base_ / "work";
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (base_ / "no-tools").c_str(), 1);
  const auto unstartable = run();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(error_text(unstartable), "wsl step failed: the wsl executable could not be started");
}

TEST_F(Provisioner, ALogLinkIsRefusedAndItsTargetKept) {
  script("echo PROVISION-DONE");
  const fs::path victim = base_ / "victim";
  std::ofstream(victim) << "precious";
  fs::create_directories(log_dir_);
  // A symlink at the log path must be refused without writing through it to the target.
  fs::create_symlink(victim, log_path());
  EXPECT_THAT(
      error_text(run()),
      ::testing::StartsWith("wsl step failed: the provisioner log file cannot be created: "));
  EXPECT_EQ(read_text(victim), "precious");
  // The refusal comes before wsl.exe is started.
  EXPECT_TRUE(host_.calls_to("wsl.exe").empty());
}

TEST_F(Provisioner, OutputAfterTheFinalMarkerIsDrainedUntilTheScriptEnds) {
  // The script goes on printing after its marker; a closed pipe would kill it before "finished".
  struct Row {
    std::string marker;
    std::string expected;
  };
  // With no step line before the marker, the failure reports step 0.
  const std::vector<Row> rows = {{"PROVISION-DONE", "(success)"},
                                 {"PROVISION-FAILED late", "provisioning step 0 failed: late"}};
  for (const auto& row : rows) {
    // Removed first so that the check below sees only this run's file.
    fs::remove(root() / "finished");
    script("echo '" + row.marker + R"('
sleep 0.2
for i in $(seq 1 2000); do echo "summary line $i"; done
echo done > "$2/finished")");
    EXPECT_EQ(error_text(run()), row.expected) << row.marker;
    // The file proves the script outlived its marker and the 2000 lines after it, so the output
    // kept being read.
    EXPECT_TRUE(fs::exists(root() / "finished")) << row.marker;
  }
}

TEST_F(Provisioner, AfterTheFinalMarkerTheWaitIsBoundedAndCancelStillCounts) {
  // The script keeps the pipe open and never ends.
  script(R"(echo $$ > "$2/pid"
echo PROVISION-DONE
touch "$2/after"
exec sleep 1000)");
  const auto started = std::chrono::steady_clock::now();
  // The last argument bounds the wait after the final marker to 300 ms. The run succeeds while the
  // script still sleeps.
  const auto let_go = run_provisioner(
      extraction_, log_dir_, [](const ProgressEvent&) {}, cancel_, std::chrono::milliseconds(300));
  EXPECT_EQ(error_text(let_go), "(success)");
  // Well under the script's 1000 s sleep, so the bound did end the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const pid_t first = std::stoi(read_text(root() / "pid"));
  EXPECT_EQ(::kill(first, 0), 0) << "the script was stopped, not let go";
  ::kill(first, SIGKILL);

  // Within the default wait, a cancel after the marker ends the run as a cancel.
  fs::remove(root() / "after");
  // Sets the cancel only after the script passes its marker, so the cancel falls in the wait after
  // it.
  std::thread canceller([&] {
    while (!fs::exists(root() / "after"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel_ = true;
  });
  // With the default wait, the cancel arrives inside the wait and is reported instead of success.
  const auto cancelled = run();
  canceller.join();
  EXPECT_EQ(error_text(cancelled), "install cancelled by the operator");
  const pid_t second = std::stoi(read_text(root() / "pid"));
  EXPECT_EQ(::kill(second, 0), 0) << "the script was stopped, not let go";
  ::kill(second, SIGKILL);
}

TEST_F(Provisioner, ACancelCountsWhileAScriptWithItsOutputClosedRunsOn) {
  script(R"(echo $$ > "$2/pid"
echo 'PROVISION 1/2 Closing...'
exec >/dev/null
touch "$2/closed"
sleep 1000)");
  std::thread canceller([&] {
    while (!fs::exists(root() / "closed"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The extra 100 ms lets the provisioner reach its wait on the silent output before the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel_ = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = run();
  canceller.join();
  EXPECT_EQ(error_text(result), "install cancelled by the operator");
  // Returns soon after the cancel despite the 1000 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const pid_t pid = std::stoi(read_text(root() / "pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the script was stopped, not let go";
  ::kill(pid, SIGKILL);
}

// A process left in the background holds the output open: the script's own end decides, and a
// cancel counts while the output stays silent. The background process holds it for 30 s, the
// bounds are a fraction of that.
TEST_F(Provisioner, AProcessHoldingTheOutputNeitherOutlastsTheScriptNorHoldsACancel) {
  const auto waited_since = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::steady_clock::now() - since;
  };
  // Without a marker, the exit status ends the run once the drain's limit has passed.
  script(R"(sleep 30 &
echo $! > "$2/pid"
exit 3)");
  auto started = std::chrono::steady_clock::now();
  // The background sleep keeps the output open after the script exits with 3. With a 300 ms drain
  // limit, the exit code still ends the run.
  const auto failed = run_provisioner(
      extraction_, log_dir_, [](const ProgressEvent&) {}, cancel_, std::chrono::milliseconds(300));
  // Far below the 30 s for which the background process holds the output.
  EXPECT_LT(waited_since(started), std::chrono::seconds(10));
  EXPECT_EQ(error_text(failed), "wsl step failed: the provisioner exited with code 3 without "
                                "PROVISION-DONE (log: " +
                                    log_path().string() + ")");
  ::kill(std::stoi(read_text(root() / "pid")), SIGKILL);

  struct Case {
    const char* name;
    std::string body;
  };
  // One case cancels after the script has exited while a child holds the output; the other cancels
  // while the script itself sleeps.
  const std::vector<Case> cases = {
      {"after the script's exit", R"(sleep 30 &
echo $! > "$2/pid"
touch "$2/ready"
exit 3)"},
      {"during exec sleep 30", R"(echo $$ > "$2/pid"
touch "$2/ready"
exec sleep 30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root() / "ready");
    // Both are reset per case; left over, the ready file or the cancel flag would make the
    // canceller fire at once.
    cancel_ = false;
    script(c.body);
    // Written by the canceller thread and read only after join(), which orders the two accesses.
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      while (!fs::exists(root() / "ready"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancelled_at = std::chrono::steady_clock::now();
      cancel_ = true;
    });
    const auto result = run();
    const auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(error_text(result), "install cancelled by the operator");
    // Unread, the cancel would wait for the 30 s sleep.
    EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
    ::kill(std::stoi(read_text(root() / "pid")), SIGKILL);
  }
}

}  // namespace
}  // namespace kobrethun
