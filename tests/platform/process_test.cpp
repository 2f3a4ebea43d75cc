/*
 * Tests Process and its helpers by spawning sh -c scripts and checking exit codes, argument
 * passing, the standard streams, PATH lookup, pipe capacity, capture with a stop check, timed and
 * non-blocking waits, output redirection, what descriptors and signal settings the child inherits,
 * its working directory, and what destroying, releasing or detaching a child leaves behind.
 * start_sh builds the SpawnOptions for a script and run_sh adds capture_output. gone and
 * reaped_within probe a pid with kill(pid, 0). temp_dir names its folder by pid and test name so
 * each test has its own.
 */
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kobrethun::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Process start_sh(const std::string& script, std::vector<std::string> extra = {},
                 OutputTarget out = ToPipe{}, OutputTarget err = ToPipe{}) {
  // With sh -c, the word after the script becomes $0, so "sh" fills it and the extra arguments
  // arrive as $1 onwards.
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  SpawnOptions options("sh", args);
  options.stdout_target = out;
  options.stderr_target = err;
  auto p = Process::spawn(options);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return std::move(*p);
}

CapturedOutput run_sh(const std::string& script, std::vector<std::string> extra = {}) {
  auto p = start_sh(script, std::move(extra));
  auto out = capture_output(p);
  EXPECT_TRUE(out.has_value());
  // A failed capture is recorded by the EXPECT and turned into an empty CapturedOutput so callers
  // can still compare fields.
  return out.value_or(CapturedOutput{});
}

bool gone(std::uint32_t pid) {
  // Signal 0 sends nothing and only checks the pid; an unreaped zombie still answers, so ESRCH
  // means the pid is fully reaped.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Waits for the pid to disappear (reaped), up to a generous limit.
bool reaped_within(std::uint32_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (gone(pid))
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

fs::path temp_dir() {
  auto dir =
      fs::temp_directory_path() / ("kobrethun-process-test-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(Process, ExitCodesAreSigned32BitAndSignalsAreNegative) {
  const struct {
    const char* script;
    std::int32_t code;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -9}, {"kill -15 $$", -15}};
  for (const auto& c : cases) {
    auto p = start_sh(c.script);
    auto code = p.wait();
    ASSERT_TRUE(code.has_value()) << c.script;
    EXPECT_EQ(*code, c.code) << c.script;
  }
}

TEST(Process, ArgumentsArriveInOrderWithoutInterpretation) {
  auto out =
      run_sh("for a; do printf '[%s]\\n' \"$a\"; done", {"one", "two words", "$HOME", "*", ""});
  EXPECT_EQ(out.stdout_bytes, "[one]\n[two words]\n[$HOME]\n[*]\n[]\n");
  EXPECT_EQ(out.code, 0);
}

TEST(Process, StandardInputIsTheNullDeviceAndStreamsAreSeparate) {
  // cat reads standard input; because it is the null device, cat ends at once instead of blocking
  // the script.
  auto out = run_sh("cat; echo out; echo err >&2; exit 7");
  EXPECT_EQ(out.stdout_bytes, "out\n");
  EXPECT_EQ(out.stderr_bytes, "err\n");
  EXPECT_EQ(out.code, 7);
}

TEST(Process, BareNameGoesThroughTheProgramSearch) {
  const fs::path dir = temp_dir();
  const fs::path tool = dir / "kobrethun-probe.exe";
  std::ofstream(tool) << "#!/bin/sh\necho found \"$@\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  // PATH is restored before any ASSERT below can leave the test early with the changed value.
  auto p = Process::spawn(SpawnOptions("kobrethun-probe.exe", {"x"}));
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(p.has_value());
  auto out = capture_output(*p);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "found x\n");

  auto missing = Process::spawn(SpawnOptions("kobrethun-no-such-program.exe"));
  ASSERT_FALSE(missing.has_value());
  // A program not found on PATH is reported by spawn itself as no_such_file_or_directory, not as
  // an exit code of the child.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  fs::remove_all(dir);
}

TEST(Process, PipeHoldsAtLeast64KiBSoAChildCanExitBeforeItIsRead) {
  auto p = start_sh("head -c 65536 /dev/zero");
  // Nobody reads yet: with a smaller pipe the child would block and never exit.
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::optional<std::int32_t> code;
  while (!code && std::chrono::steady_clock::now() < end) {
    // try_wait is polled every 5 ms for up to 10 s, and an error ends the test at once.
    auto r = p.try_wait();
    ASSERT_TRUE(r.has_value());
    code = *r;
    if (!code)
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(code, 0);
  auto all = p.stdout_pipe().read_to_end();
  EXPECT_FALSE(all.error);
  EXPECT_EQ(all.bytes.size(), 65536u);
}

TEST(Process, CaptureReadsBothPipesWhileTheChildRuns) {
  // Megabytes on both streams would deadlock a reader that drains one stream after the other.
  const std::function<bool()> stop_checks[] = {{}, [] { return false; }};
  for (const auto& stop : stop_checks) {
    auto p = start_sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; echo end >&2");
    auto out = capture_output(p, stop);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_bytes.size(), 2000000u);
    // 3000000 zeros on stderr plus "end\n" gives 3000004 bytes, with the marker last.
    EXPECT_EQ(out->stderr_bytes.size(), 3000004u);
    EXPECT_EQ(out->stderr_bytes.substr(3000000), "end\n");
    EXPECT_EQ(out->code, 0);
  }
}

// A stop ends the capture soon after, far within the child's 30 s, whoever holds its pipes.
TEST(Process, AStopKillsTheChildAndEndsTheCapture) {
  const fs::path dir = temp_dir();
  const std::string grandchild = (dir / "grandchild").string();
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"child writing nothing", "exec sleep 30"},
      {"pipes closed, child still running", "exec >&- 2>&-; exec sleep 30"},
      {"grandchild holding both pipes",
       "sleep 30 & echo $! > '" + grandchild + "'; echo partial; exec sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start_sh(c.script);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // The stopper thread flips the flag after 300 ms, and the capture must notice it through this
    // callback.
    auto out = capture_output(p, [&] { return stop.load(); });
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), std::errc::operation_canceled);
    EXPECT_LT(took, 10s);
    // A stopped capture has killed the child with SIGKILL, so the later wait reports -9.
    EXPECT_EQ(p.wait(), -SIGKILL);
  }
  pid_t left = 0;
  // The stop only reaches the child, so the grandchild's pid is read from its file and killed
  // here.
  std::ifstream(grandchild) >> left;
  ASSERT_GT(left, 0);
  ::kill(left, SIGKILL);
  fs::remove_all(dir);
}

TEST(Process, TryWaitDoesNotBlockAndTerminateKills) {
  auto p = start_sh("exec sleep 30");
  const auto before = std::chrono::steady_clock::now();
  auto r = p.try_wait();
  // A blocking wait would last the child's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(p.terminate().has_value());
  EXPECT_EQ(p.wait(), -SIGKILL);
  EXPECT_TRUE(p.terminate().has_value()) << "terminating an ended child is harmless";
}

// The exit code from a wait, or a value no child reports when the wait failed or timed out.
std::int32_t code_of(const std::expected<std::optional<std::int32_t>, std::error_code>& r) {
  // Example: a wait error or a timeout both give -1000, while exit 7 gives 7 and SIGKILL gives -9.
  return r && *r ? **r : -1000;
}

TEST(Process, WaitForReturnsWhenTheChildEndsNotWhenTheTimeRunsOut) {
  auto quick = start_sh("sleep 0.05; exit 7");
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(quick.wait_for(60s)), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  // A second wait on an ended child returns the same code.
  EXPECT_EQ(code_of(quick.wait_for(60s)), 7) << "an ended child answers again";

  auto slow = start_sh("exec sleep 30");
  before = std::chrono::steady_clock::now();
  auto r = slow.wait_for(150ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value()) << "still running when the time ran out";
  ASSERT_TRUE(slow.terminate().has_value());
  // After terminate the child's end is reported as -SIGKILL.
  EXPECT_EQ(code_of(slow.wait_for(60s)), -SIGKILL);
}

// With no descriptor left for a pidfd the wait still reports the child, as a plain poll would.
TEST(Process, WaitForWithoutAFreeDescriptorStillSeesTheExit) {
  auto child = start_sh("sleep 0.2; exit 3");
  // dup returns the lowest free descriptor; with a limit equal to it, all numbers below it are in
  // use and none at or above it may be opened. For example, if 0 to 4 are open, probe is 5 and the
  // limit becomes 5.
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);  // every new descriptor now fails
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::int32_t code = code_of(child.wait_for(1s));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(code, 3);
}

TEST(Process, OutputToFileOrNullDevice) {
  const fs::path dir = temp_dir();
  const fs::path log = dir / "out.log";
  std::ofstream(log) << "old\n";
  auto p = start_sh("echo one; echo two >&2", {}, ToFile{log}, ToNull{});
  // A file or null target opens no pipe, so both readers stay closed.
  EXPECT_FALSE(p.stdout_pipe().is_open());
  EXPECT_FALSE(p.stderr_pipe().is_open());
  EXPECT_EQ(p.wait(), 0);
  // The first ToFile truncated "old\n" away; the second, with true, appends, and stderr went to
  // the null device, giving "one\nthree\n".
  auto q = start_sh("echo three", {}, ToFile{log, true}, ToNull{});
  EXPECT_EQ(q.wait(), 0);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "one\nthree\n");

  SpawnOptions bad_target("true");
  bad_target.stdout_target = ToFile{dir / "no/such/dir"};
  // A file target that cannot be opened makes spawn itself fail.
  EXPECT_FALSE(Process::spawn(bad_target).has_value());
  fs::remove_all(dir);
}

TEST(Process, NoDescriptorOfOursReachesTheChild) {
  // A descriptor opened without close-on-exec, and the pipes of another live child.
  const UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_GE(stray.get(), 3);
  auto other = start_sh("exec sleep 30");
  // The shell lists its own table from a child; `:` keeps it from exec'ing into ls.
  auto out = run_sh("ls /proc/$$/fd; :");
  // Only 0, 1 and 2 may be listed, with neither the stray descriptor nor the other child's pipes.
  EXPECT_EQ(out.stdout_bytes, "0\n1\n2\n");
}

TEST(Process, SignalDispositionsAreNotInherited) {
  // With SIGPIPE ignored, `yes` would see EPIPE and complain instead of dying quietly.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto out = run_sh("yes | head -c 1 >/dev/null");
  std::signal(SIGPIPE, old);
  // Any message on stderr would show the child inherited the ignored SIGPIPE.
  EXPECT_EQ(out.stderr_bytes, "");
}

TEST(Process, WorkingDirectory) {
  const fs::path dir = temp_dir();
  SpawnOptions options("pwd");
  options.working_directory = dir;
  auto p = Process::spawn(options);
  ASSERT_TRUE(p.has_value());
  auto out = capture_output(*p);
  ASSERT_TRUE(out.has_value());
  // canonical resolves links in the temp path, since pwd prints the resolved folder.
  EXPECT_EQ(out->stdout_bytes, fs::canonical(dir).string() + "\n");
  fs::remove_all(dir);
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
  std::uint32_t pid = 0;
  {
    auto p = start_sh("exec sleep 30");
    pid = p.id();
  }
  // The pid is gone right after the scope ends, so the destructor both kills and reaps without a
  // delay.
  EXPECT_TRUE(gone(pid));
}

TEST(Process, ReleasedAndDetachedChildrenLiveOnAndLeaveNoZombie) {
  const fs::path dir = temp_dir();
  auto p = start_sh("sleep 0.2; echo released > \"$1\"", {(dir / "a").string()});
  const auto pid = p.id();
  p.release();
  // release leaves the child running; being reaped within 10 s shows no zombie remains for this
  // process to collect.
  EXPECT_FALSE(gone(pid));
  EXPECT_TRUE(reaped_within(pid, 10s));
  EXPECT_TRUE(fs::exists(dir / "a"));

  // The detached child writes its own pid to a temp name and then moves it into place, so the
  // reader never sees a half-written file.
  ASSERT_TRUE(spawn_detached("sh", {"-c", "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "sh",
                                    (dir / "b").string()})
                  .has_value());
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(dir / "b") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  std::uint32_t detached = 0;
  std::ifstream(dir / "b") >> detached;
  ASSERT_NE(detached, 0u);
  EXPECT_TRUE(reaped_within(detached, 10s));
  // A missing program makes spawn_detached fail at once.
  EXPECT_FALSE(spawn_detached("kobrethun-no-such-program.exe", {}).has_value());
  fs::remove_all(dir);
}

TEST(PipeReader, WaitReadableTimesOutThenSeesData) {
  // read from /dev/null returns at once, then the sleep keeps stdout empty long enough for the 20
  // ms wait to time out.
  auto p = start_sh("read x < /dev/null; sleep 0.3; echo hi");
  auto r = p.stdout_pipe().wait_readable(20ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  r = p.stdout_pipe().wait_readable(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(p.stdout_pipe().read_to_end().bytes, "hi\n");
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace kobrethun::platform
