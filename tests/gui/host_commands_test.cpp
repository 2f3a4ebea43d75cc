// The commands that act on the machine, against real child processes: the simulated host's
// schtasks.exe and small scripts, found the way the product finds them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "gui_test_support.hpp"
#include "installer_gui/desktop.hpp"
#include "installer_gui/hidden_runner.hpp"
#include "installer_gui/restart.hpp"
#include "scoped_env.hpp"
#include "simhost/testing/sim_host.hpp"

namespace kobrethun::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::payload_example;

using kobrethun::testing::ScopedEnv;

// Scratch directory for each test, named after the running test and the process id so that tests
// and test processes do not collide; it is emptied on entry and removed on destruction.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("kobrethun-gui-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    // Removes anything left by an earlier run with the same name before the directory is created
    // again.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

  // Writes text under the directory and creates parent folders as needed. The owner gets all
  // permissions when executable is set, otherwise only read and write, which lets a test make a
  // file that cannot be run.
  fs::path write(const fs::path& relative, const std::string& text, bool executable) {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(
        file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return file;
  }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a missing file gives an empty string, which the polling loop
  // further down relies on while it waits.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RunHidden, DecodesEachStreamByItsOwnFormThenJoinsThem) {
  TempDir dir;
  // Standard output in UTF-16LE ("OK\r\n"), standard error in UTF-8.
  dir.write("tool.exe",
            "#!/bin/sh\nprintf 'O\\000K\\000\\r\\000\\n\\000'\nprintf 'caf\\303\\251\\n' >&2\n"
            "exit 3\n",
            true);
  // Puts the script's directory first on PATH so run_hidden can find tool.exe by name alone.
  ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  const auto out = run_hidden("tool.exe", {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 3);
  // The UTF-16 standard output is converted to UTF-8 and the standard error text is appended after
  // it; exit code 3 is passed through in the result and not treated as an error.
  EXPECT_EQ(out->text, "OK\r\ncaf\u00e9\n");

  // A program that cannot be found is an error result carrying the system's message, not an exit
  // code.
  const auto missing = run_hidden("kobrethun-no-such-tool.exe", {"/x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "kobrethun-no-such-tool.exe could not be started: No such file or directory");
}

TEST(RebootNow, DrivesTheSimulatedSchtasksThroughTheHiddenRunner) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> scenario;
    std::string answer;
    std::vector<std::string> verbs;
    bool task_left = false;
  };
  // Each row gives scenario keys for the simulated host, the expected answer JSON, the schtasks
  // verbs expected in order, and whether a scheduled task should remain afterwards.
  const std::vector<Row> rows = {
      {{}, payload_example("reboot-now-resolve"), {"/create", "/run", "/delete"}},
      // A failed delete goes unreported and leaves the task.
      {{{"schtasks.delete", "fail"}},
       payload_example("reboot-now-resolve"),
       {"/create", "/run", "/delete"},
       true},
      {{{"schtasks.create", "denied"}},
       payload_example("reboot-now-reject-not-elevated"),
       {"/create"}},
      {{{"schtasks.run", "fail"},
        {"schtasks.run.stderr", "\r\nERROR: The task could not be started.\r\n"}},
       payload_example("reboot-now-reject-run-failed"),
       {"/create", "/run", "/delete"}},
  };
  for (const Row& row : rows) {
    // A fresh simulated host for each row, so calls and tasks from one row cannot leak into the
    // next.
    simhost::SimHost sim;
    for (const auto& [key, value] : row.scenario)
      sim.set(key, value);
    const auto answer = reboot_now();
    // Success and error values are both turned into JSON, so a single comparison serves the
    // resolve rows and the reject rows.
    EXPECT_EQ(Json(answer ? *answer : answer.error()).dump(), row.answer);
    std::vector<std::string> verbs;
    for (const auto& call : sim.calls_to("schtasks.exe"))
      verbs.push_back(call.args.at(0));
    EXPECT_EQ(verbs, row.verbs);
    EXPECT_EQ(sim.state().tasks.size(), row.task_left ? 1u : 0u);
  }
}

TEST(RebootNow, SchtasksThatCannotStartIsNamedTwice) {
  TempDir dir;  // an empty PATH: nothing to start
  // PATH holds only the empty directory, so schtasks.exe cannot be found at all.
  ScopedEnv path("PATH", dir.path().string());
  const auto answer = reboot_now();
  ASSERT_FALSE(answer);
  EXPECT_EQ(Json(answer.error()).dump(), payload_example("reboot-now-reject-no-schtasks"));
}

TEST(OpenDesktop, NotInstalledUnlessTheProgramFileIsThere) {
  TempDir dir;
  {
    // With LOCALAPPDATA unset there is no place in which to look for the program.
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(open_desktop().error(), "the desktop is not installed yet");
  }
  ScopedEnv local("LOCALAPPDATA", dir.path().string());
  EXPECT_EQ(open_desktop().error(), "the desktop is not installed yet");
  // A directory at the program's path does not count as installed: find_desktop_exe still finds
  // nothing.
  fs::create_directories(dir.path() / "KobreThun Desktop" / "kobrethun-desktop.exe");
  EXPECT_EQ(find_desktop_exe(), std::nullopt);
  EXPECT_EQ(Json(open_desktop().error()).dump(),
            payload_example("open-desktop-reject-not-installed"));
}

TEST(OpenDesktop, ProgramThatCannotRunReportsTheSystemsError) {
  TempDir dir;
  // The file exists but is neither executable nor a program, so starting it fails with the
  // system's permission error.
  dir.write("KobreThun Desktop/kobrethun-desktop.exe", "not a program", false);
  ScopedEnv local("LOCALAPPDATA", dir.path().string());
  EXPECT_EQ(open_desktop().error(), "the desktop could not be started: Permission denied");
}

TEST(OpenDesktop, StartsTheProgramAndAnswersItsPath) {
  TempDir dir;
  const fs::path exe = dir.write("KobreThun Desktop/kobrethun-desktop.exe",
                                 "#!/bin/sh\necho started > \"$(dirname \"$0\")/marker\"\n", true);
  ScopedEnv local("LOCALAPPDATA", dir.path().string());
  const auto answer = open_desktop();
  ASSERT_TRUE(answer) << answer.error();
  // The answer is the full path of the program that was started.
  EXPECT_EQ(*answer, exe.string());
  const fs::path marker = dir.path() / "KobreThun Desktop" / "marker";
  // The program runs on its own, so the marker file is polled every 10 ms for up to about five
  // seconds before the final check.
  for (int i = 0; i < 500 && read_file(marker) != "started\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(read_file(marker), "started\n");
}

}  // namespace
}  // namespace kobrethun::gui
