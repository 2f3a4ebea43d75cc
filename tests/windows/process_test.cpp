/*
 * Tests the Windows process layer by spawning the helper program win-test-child.exe, whose first
 * argument picks what it does: exit with a status, echo arguments, flood both pipes, sleep, start
 * a grandchild, inspect a handle and more. Process::spawn starts it from SpawnOptions, and
 * capture_output drains its pipes and returns the exit code with the bytes. wait, wait_for,
 * try_wait and terminate report on the child or end it. The tests cover exit-code signedness,
 * command-line quoting, large output, cancellation, redirection, PATH lookup, handle inheritance
 * and detached starts.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_handle.hpp"
#include "win_support.hpp"

namespace kobrethun::platform {
namespace {

using testing::child_exe;
using testing::utf8;

// Passes the helper's path as UTF-8; SpawnOptions carries it and the arguments into
// Process::spawn.
SpawnOptions child(std::vector<std::string> args) {
  return SpawnOptions(utf8(child_exe()), std::move(args));
}

// The EXPECTs record a failure and let the test go on; a failed capture gives back an empty
// CapturedOutput, so the caller's comparison fails rather than reading nothing.
CapturedOutput run(std::vector<std::string> args) {
  auto process = Process::spawn(child(std::move(args)));
  EXPECT_TRUE(process.has_value()) << process.error().message();
  auto out = capture_output(*process);
  EXPECT_TRUE(out.has_value());
  return out.value_or(CapturedOutput{});
}

// The child exits with the given status, and the unsigned 32-bit value must come back signed:
// 0xC0000005 is 3221225477, and 3221225477 − 4294967296 = −1073741819; 0xFFFFFFFF reads as −1.
TEST(WinProcess, ExitStatusReadsAsSigned32Bit) {
  const struct {
    const char* status;
    std::int32_t code;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"256", 256},
      {"1060", 1060},
      {"0xC0000005", -1073741819},  // an access violation's NTSTATUS
      {"0xFFFFFFFF", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run({"exit", c.status}).code, c.code) << c.status;
}

// The cases that need quoting on a command line are empty strings, embedded quotes, backslashes
// before a quote or at the end, blanks and tabs; the last one is multibyte UTF-8. The child prints
// each argument it got on a line of its own.
TEST(WinProcess, ArgumentsReachTheChildIntact) {
  const std::vector<std::string> args = {
      "plain",
      "with blank",
      "",
      "quote\"inside",
      "\"quoted\"",
      "trailing\\",
      "trailing blank and backslash \\",
      "two\\\\\"three",
      "C:\\Program Files\\x\\",
      "tab\there",
      "\xC3\xBCnic\xC3\xB8"
      "de \xE2\x9C\x93",
  };
  // "args" selects the echo mode and is not echoed back, so it stays out of expected.
  std::vector<std::string> with_mode = {"args"};
  with_mode.insert(with_mode.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args)
    expected += a + "\n";
  EXPECT_EQ(run(with_mode).stdout_bytes, expected);
}

// 4 MiB on each pipe is far more than a pipe buffer holds, so reading one pipe to its end before
// the other would leave the child blocked on the full one. The empty function and a stop check
// that never fires take the two capture paths.
TEST(WinProcess, BothPipesCarryMegabytesWithoutBlocking) {
  constexpr std::size_t SIZE = 4 * 1024 * 1024;
  // With a stop check both pipes are read on threads of their own.
  const std::function<bool()> stop_checks[] = {{}, [] { return false; }};
  for (const auto& stop : stop_checks) {
    auto process = Process::spawn(child({"spew", std::to_string(SIZE)}));
    ASSERT_TRUE(process.has_value());
    const auto out = capture_output(*process, stop);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->code, 0);
    EXPECT_EQ(out->stdout_bytes, std::string(SIZE, 'o'));
    EXPECT_EQ(out->stderr_bytes, std::string(SIZE, 'e'));
  }
}

// A stop ends the capture soon after, far within the child's 60 s, even while a grandchild keeps
// both pipes open and the reads on them waiting.
TEST(WinProcess, AStopTerminatesTheChildAndEndsTheCapture) {
  // The "nest" child starts a grandchild that inherits the pipes and writes its process id to
  // pid_file. The capture must still end at the stop, though the pipes never reach their end.
  testing::ScratchDir dir;
  const auto pid_file = dir.path() / L"grandchild";
  const std::vector<std::string> children[] = {{"sleep", "60000"},
                                               {"nest", utf8(pid_file), "60000"}};
  for (const auto& args : children) {
    SCOPED_TRACE(args[0]);
    auto process = Process::spawn(child(args));
    ASSERT_TRUE(process.has_value());
    std::atomic<bool> stop{false};
    // The stop comes after 500 ms. Measuring took against 20 s shows the capture did not wait out
    // the child's 60 s sleep.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const auto out = capture_output(*process, [&] { return stop.load(); });
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), std::errc::operation_canceled);
    EXPECT_LT(took, std::chrono::seconds(20));
    // A stopped capture also ends the child, which is seen to exit with code 1.
    EXPECT_EQ(process->wait_for(std::chrono::seconds(30)).value(), std::optional<std::int32_t>(1));
  }
  // The grandchild outlives the capture, so the test ends it itself through the id it recorded.
  // The ASSERT requires that the process could still be opened.
  const DWORD grandchild = std::stoul(testing::read_file(pid_file));
  const win32::UniqueHandle left(::OpenProcess(PROCESS_TERMINATE, FALSE, grandchild));
  ASSERT_TRUE(left);
  ::TerminateProcess(left.get(), 1);
}

// The child reports the type of its standard input; file_type calls the null device "char", so no
// pipe or file is attached.
TEST(WinProcess, StandardInputIsTheNullDevice) {
  EXPECT_EQ(run({"stdin"}).stdout_bytes, "char\n");
}

// ToNull gives no stdout pipe. ToFile with true appends, so "before" stays ahead of what the child
// writes to standard error. The ö tests a non-ASCII log path.
TEST(WinProcess, OutputToAFileOrNowhere) {
  testing::ScratchDir dir;
  const auto log = dir.path() / L"l\u00F6g.txt";
  testing::write_file(log, "before\n");
  SpawnOptions options = child({"say", "to-null", "appended\n"});
  options.stdout_target = ToNull{};
  options.stderr_target = ToFile{log, true};
  auto process = Process::spawn(options);
  ASSERT_TRUE(process.has_value());
  EXPECT_FALSE(process->stdout_pipe().is_open());
  EXPECT_EQ(process->wait().value_or(-1), 0);
  EXPECT_EQ(testing::read_file(log), "before\nappended\n");
}

// While the child sleeps, try_wait and a 50 ms wait_for both return nullopt. After terminate, the
// exit code is 1 and arrives well before 10 s. A second terminate on the ended child must still
// succeed.
TEST(WinProcess, WaitsEndAtTheExitOrTheTimeoutAndTerminateKills) {
  auto process = Process::spawn(child({"sleep", "60000"}));
  ASSERT_TRUE(process.has_value());
  EXPECT_EQ(process->try_wait().value(), std::nullopt);
  EXPECT_EQ(process->wait_for(std::chrono::milliseconds(50)).value(), std::nullopt);
  ASSERT_TRUE(process->terminate().has_value());
  const auto start = std::chrono::steady_clock::now();
  const auto code = process->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, std::optional<std::int32_t>(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(process->terminate().has_value()) << "terminating an ended child is no failure";
}

// A bare name that PATH cannot resolve and a full path into a missing folder must both give an
// error, not a process.
TEST(WinProcess, AMissingProgramFailsToStart) {
  EXPECT_FALSE(Process::spawn(SpawnOptions("kobrethun-no-such-program.exe")).has_value());
  EXPECT_FALSE(Process::spawn(SpawnOptions("C:\\no\\such\\dir\\program.exe")).has_value());
}

// PATH holds only the test folder, and the name has no ".exe"; exit code 7 proves that this child
// was the one found and run.
TEST(WinProcess, ABareNameIsFoundOnPath) {
  testing::ScopedEnv path(L"PATH", testing::program_dir().wstring());
  auto process = Process::spawn(SpawnOptions("win-test-child", {"exit", "7"}));
  ASSERT_TRUE(process.has_value()) << process.error().message();
  EXPECT_EQ(process->wait().value_or(-1), 7);
}

// The child reports whether a handle value of ours names the same event in it.
std::string handle_seen_by_child(HANDLE h, const std::wstring& name) {
  // The handle is passed as its decimal value. Because run goes through Process::spawn, the answer
  // shows what that path lets the child inherit.
  return run({"handle", std::to_string(reinterpret_cast<std::uintptr_t>(h)), testing::utf8(name)})
      .stdout_bytes;
}

// The test has two phases. First, a child started with CreateProcessW and inheritance on must
// answer "open", which proves the check can see an inherited handle. Then the same event handle,
// passed through Process::spawn, must answer "closed".
TEST(WinProcess, NoHandleButTheStandardOnesReachesTheChild) {
  // The process id in the event name keeps parallel test runs from opening each other's event.
  const std::wstring name = L"kobrethun-test-event-" + std::to_wstring(::GetCurrentProcessId());
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const win32::UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, name.c_str()));
  ASSERT_NE(event.get(), nullptr);

  // The check itself sees a handle that is inherited: a child started the careless way.
  std::wstring line = L"\"" + child_exe().wstring() + L"\" handle " +
                      std::to_wstring(reinterpret_cast<std::uintptr_t>(event.get())) + L" " + name;
  // The pipe is created inheritable, and then the read end is made non-inheritable, so the child
  // holds only the write end.
  SECURITY_ATTRIBUTES pipe_sa{sizeof pipe_sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &pipe_sa, 0));
  PipeReader reader(read_end);
  win32::UniqueHandle writer(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writer.get();
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
  const win32::UniqueHandle child(pi.hProcess), child_thread(pi.hThread);
  // Our copy of the write end is closed after the start; otherwise read_to_end would never see the
  // end of the pipe, even after the child exits.
  writer.reset();
  EXPECT_EQ(reader.read_to_end().bytes, "open\n");
  ::WaitForSingleObject(child.get(), INFINITE);

  // The first phase still ran here; only the second depends on the inherited-handle list being
  // honoured.
  if (testing::under_wine()) {
    // Wine 8 accepts PROC_THREAD_ATTRIBUTE_HANDLE_LIST but hands every inheritable handle on.
    GTEST_SKIP() << "Wine ignores the inherited-handle list; this holds on Windows only";
  }
  EXPECT_EQ(handle_seen_by_child(event.get(), name), "closed\n");
}

TEST(WinProcess, ADetachedChildKeepsOurWorkingDirectoryAndStandardHandles) {
  testing::ScratchDir dir;
  const auto report = dir.path() / L"report.txt";
  // spawn_detached returns no process to wait on, so the test polls the report for its first
  // newline every 50 ms, up to 200 times (10 s). It then sleeps 100 ms more so the remaining lines
  // can land.
  ASSERT_TRUE(spawn_detached(utf8(child_exe()), {"report", utf8(report)}).has_value());
  // The child writes its report and ends on its own; nothing of ours waits for it.
  for (int i = 0; i < 200 && testing::read_file(report).find('\n') == std::string::npos; ++i)
    ::Sleep(50);
  ::Sleep(100);
  // The report must list our working directory and the types of our standard output and error, one
  // per line, which shows the child was given the same ones.
  wchar_t cwd[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  const auto type = [](DWORD which) {
    return std::string(testing::file_type(::GetStdHandle(which)));
  };
  EXPECT_EQ(testing::read_file(report), utf8(std::filesystem::path(std::wstring(cwd, n))) + "\n" +
                                            type(STD_OUTPUT_HANDLE) + "\n" +
                                            type(STD_ERROR_HANDLE) + "\n");
}

}  // namespace
}  // namespace kobrethun::platform
