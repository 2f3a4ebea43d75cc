/*
 * Runs run_wsl, wsl_capture and run_tool against small shell scripts that the fixture places first
 * on PATH under the Windows tool names. The tests cover which outcome comes back (Exited,
 * TimedOut, Cancelled, Failed) and that an exit is noticed when it happens rather than at the next
 * poll. They also check that a deadline or a cancel kills and reaps the child, how the two streams
 * are decoded, and that huge output does not block.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "printers.hpp"
#include "runtime_installer/wsl/wsl_runner.hpp"

namespace kobrethun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tiny shell scripts under the names of the Windows tools, first on PATH while the test runs.
class ScriptedTools : public ::testing::Test {
 protected:
  // The directory name carries the pid and the test name, so parallel runs and tests do not share
  // scripts. Removing it first clears leftovers from an earlier run.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kobrethun-wsl-runner-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Rewriting a script of the same name replaces it, so one test can try several behaviours in
  // turn. The owner must be able to execute the file for PATH lookup to run it.
  void tool(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // Only our directory on PATH: no wsl.exe to be found, but sh and friends still are for scripts.
  void hide_everything_else() { ::setenv("PATH", dir_.c_str(), 1); }

  fs::path dir_;
  std::string old_path_;
};

// A non-Exited outcome records a failure and returns the code -12345, so that later comparisons
// also fail.
WslOutput exited(const WslOutcome& outcome) {
  const auto* e = outcome.get_if<WslOutcome::Exited>();
  EXPECT_NE(e, nullptr);
  return e ? e->output : WslOutput{"", "", -12345};
}

TEST_F(ScriptedTools, ExitedKeepsBothOutputsAndTheCodeWhateverItIs) {
  // Each argument is printed followed by '|', so the argument with a space and the empty argument
  // stay visible as separate arguments.
  tool("wsl.exe", R"(printf '%s|' "$@"; printf 'err' >&2; exit 7)");
  const WslOutput out = exited(run_wsl({"--list", "two words", ""}, 10s));
  EXPECT_EQ(out, (WslOutput{"--list|two words||", "err", 7}));

  tool("wsl.exe", "exit 0");
  EXPECT_EQ(exited(run_wsl({"--status"}, 10s)), (WslOutput{"", "", 0}));
}

TEST_F(ScriptedTools, TheExitIsSeenWhenItHappensNotAtTheNextPoll) {
  // Ended before the first query, and well after it: each is seen long before the first 30 s
  // wait would end.
  tool("wsl.exe", "exit 0");
  auto start = Clock::now();
  // The third argument is the poll interval; the 10 s bound proves the exit was not found by
  // waiting a full 30 s poll.
  EXPECT_TRUE(run_wsl({"--status"}, 60s, 30s).is<WslOutcome::Exited>());
  EXPECT_LT(Clock::now() - start, 10s);
  tool("wsl.exe", "sleep 0.2; exit 4");
  start = Clock::now();
  EXPECT_EQ(exited(run_wsl({"--status"}, 60s, 30s)).code, 4);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(ScriptedTools, DeadlineTerminatesTheChildAndReadsNothing) {
  const fs::path pid_file = dir_ / "pid";
  // `exec` keeps the recorded $$ as the pid of the sleeping process that must be killed. The
  // "partial" line checks that output written before the time-out is not returned.
  tool("wsl.exe", "echo partial; echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  const auto start = Clock::now();
  const auto outcome = run_wsl({"--status"}, 1s, 30s);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(outcome.is<WslOutcome::TimedOut>());
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s) << "the deadline is kept, not the next poll after it";
  // Killed and reaped: the pid is gone.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // kill with signal 0 still succeeds on an unreaped zombie, so a failure here shows the child was
  // both killed and reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ScriptedTools, CancelEndsTheWaitLongBeforeThePollAndTerminatesTheChild) {
  const fs::path pid_file = dir_ / "pid";
  tool("wsl.exe", "echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  const auto start = Clock::now();
  const auto outcome = run_wsl({"--status"}, 60s, 30s, &cancel);
  const auto took = Clock::now() - start;
  canceller.join();
  EXPECT_TRUE(outcome.is<WslOutcome::Cancelled>());
  EXPECT_LT(took, 10s) << "neither the 30 s poll nor the 60 s deadline is waited for";
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ScriptedTools, StartFailureIsWslUnavailable) {
  // With only the fixture directory on PATH, no wsl.exe can be started. Each function reports
  // that: run_wsl as WslUnavailable, the capture helpers as code -1 with empty text.
  hide_everything_else();
  const auto outcome = run_wsl({"--status"}, 1s);
  const auto* failed = outcome.get_if<WslOutcome::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, WslError(WslError::WslUnavailable{"wsl is not installed on this host"}));
  EXPECT_EQ(wsl_capture("--status", 1s), (ToolOutput{-1, ""}));
  EXPECT_EQ(run_tool("dism.exe", {"/online"}), (ToolOutput{-1, ""}));
}

TEST_F(ScriptedTools, FailedExitQueryIsWslStartFailed) {
  // With SIGCHLD ignored the system reaps the child itself, so asking for its exit fails.
  tool("wsl.exe", "exit 0");
  const auto old = std::signal(SIGCHLD, SIG_IGN);
  const auto outcome = run_wsl({"--status"}, 10s, 20ms);
  std::signal(SIGCHLD, old);
  const auto* failed = outcome.get_if<WslOutcome::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, WslError(WslError::WslStartFailed{"wsl timed out"}));
}

TEST_F(ScriptedTools, CaptureDecodesEachStreamOnItsOwn) {
  // "OK" in UTF-16LE on stdout, UTF-8 with one invalid byte on stderr.
  tool("wsl.exe", R"(printf 'O\000K\000'; printf 'caf\303\251 \377' >&2; exit 3)");
  // stdout is decoded as UTF-16LE and stderr as UTF-8, with the invalid byte 0xFF replaced by
  // U+FFFD. The two are joined in order, stdout first.
  EXPECT_EQ(wsl_capture("--status", 10s, 20ms), (ToolOutput{3, "OKcaf\xC3\xA9 \xEF\xBF\xBD"}));
  tool("dism.exe", R"(printf 'O\000K\000'; printf 'caf\303\251' >&2; exit 3)");
  EXPECT_EQ(run_tool("dism.exe", {"/online"}), (ToolOutput{3, "OKcaf\xC3\xA9"}));
}

TEST_F(ScriptedTools, CaptureOfATimedOutRunIsEmpty) {
  tool("wsl.exe", "echo early; exec sleep 5");
  // A zero deadline times out at once, and the capture drops even the "early" line already
  // written.
  EXPECT_EQ(wsl_capture("--status", 0s, 20ms), (ToolOutput{-1, ""}));
}

TEST_F(ScriptedTools, RunToolReadsMegabytesOnStderrWithoutBlocking) {
  // 3,000,000 bytes go to stderr before anything goes to stdout. The runner must drain both
  // streams while the child runs, or the child would block writing stderr and never reach its
  // exit.
  tool("sc.exe", "head -c 3000000 /dev/zero | tr '\\0' e >&2; echo out; exit 4");
  const ToolOutput out = run_tool("sc.exe", {"query", "wslservice"});
  EXPECT_EQ(out.code, 4);
  ASSERT_EQ(out.text.size(), 4u + 3000000u);
  EXPECT_EQ(out.text.substr(0, 5), "out\ne");
}

TEST_F(ScriptedTools, RunToolOfASilentToolAndOfOneKilledBySignal) {
  tool("reg.exe", "exit 0");
  EXPECT_EQ(run_tool("reg.exe", {"query", "x"}), (ToolOutput{0, ""}));
  // A child killed by signal 9 is reported as code -9, the negated signal number.
  tool("reg.exe", "kill -9 $$");
  EXPECT_EQ(run_tool("reg.exe", {"query", "x"}).code, -9);
}

}  // namespace
}  // namespace kobrethun
