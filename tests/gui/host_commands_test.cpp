// The commands that act on the machine, against real child processes: scripts standing in for
// schtasks.exe and the desktop program, found the way the product finds them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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

namespace kobrethun::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::payload_example;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("kobrethun-gui-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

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
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RunHidden, DecodesEachStreamByItsOwnFormThenJoinsThem) {
  TempDir dir;
  // Standard output in UTF-16LE ("OK\r\n"), standard error in UTF-8.
  dir.write("tool.exe",
            "#!/bin/sh\nprintf 'O\\000K\\000\\r\\000\\n\\000'\nprintf 'caf\\303\\251\\n' >&2\n"
            "exit 3\n",
            true);
  ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  const auto out = run_hidden("tool.exe", {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 3);
  EXPECT_EQ(out->text, "OK\r\ncaf\u00e9\n");

  const auto missing = run_hidden("kobrethun-no-such-tool.exe", {"/x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "kobrethun-no-such-tool.exe could not be started: No such file or directory");
}

// A schtasks.exe that logs its arguments and answers each verb with the exit code the test asks.
const char* const FAKE_SCHTASKS = R"(#!/bin/sh
dir=$(dirname "$0")
printf '%s|' "$@" >> "$dir/calls"; echo >> "$dir/calls"
case "$1" in
  /create) code=${CREATE_CODE:-0}; [ "$code" = 0 ] || echo "ERROR: Access is denied." >&2 ;;
  /run) code=${RUN_CODE:-0}; [ "$code" = 0 ] || printf '\r\nERROR: The task could not be started.\r\n' ;;
  *) code=0 ;;
esac
exit $code
)";

TEST(RebootNow, DrivesSchtasksThroughTheHiddenRunner) {
  struct Row {
    std::optional<std::string> create_code, run_code;
    std::string answer;
    int calls;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, payload_example("reboot-now-resolve"), 3},
      {"1", std::nullopt, payload_example("reboot-now-reject-not-elevated"), 1},
      {std::nullopt, "1", payload_example("reboot-now-reject-run-failed"), 3},
  };
  for (const Row& row : rows) {
    TempDir dir;
    dir.write("schtasks.exe", FAKE_SCHTASKS, true);
    ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
    ScopedEnv create("CREATE_CODE", row.create_code);
    ScopedEnv run("RUN_CODE", row.run_code);
    const auto answer = reboot_now();
    EXPECT_EQ(Json(answer ? *answer : answer.error()).dump(), row.answer);
    const std::string calls = read_file(dir.path() / "calls");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), row.calls) << calls;
    EXPECT_TRUE(calls.starts_with("/create|/tn|KobreThunSetupReboot|/tr|shutdown /r /t 0 /f|"))
        << calls;
  }
}

TEST(RebootNow, SchtasksThatCannotStartIsNamedTwice) {
  TempDir dir;  // an empty PATH: nothing to start
  ScopedEnv path("PATH", dir.path().string());
  const auto answer = reboot_now();
  ASSERT_FALSE(answer);
  EXPECT_EQ(Json(answer.error()).dump(), payload_example("reboot-now-reject-no-schtasks"));
}

TEST(OpenDesktop, NotInstalledUnlessTheProgramFileIsThere) {
  TempDir dir;
  {
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(open_desktop().error(), "the desktop is not installed yet");
  }
  ScopedEnv local("LOCALAPPDATA", dir.path().string());
  EXPECT_EQ(open_desktop().error(), "the desktop is not installed yet");
  fs::create_directories(dir.path() / "KobreThun Desktop" / "kobrethun-desktop.exe");
  EXPECT_EQ(find_desktop_exe(), std::nullopt);
  EXPECT_EQ(Json(open_desktop().error()).dump(),
            payload_example("open-desktop-reject-not-installed"));
}

TEST(OpenDesktop, ProgramThatCannotRunReportsTheSystemsError) {
  TempDir dir;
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
  EXPECT_EQ(*answer, exe.string());
  const fs::path marker = dir.path() / "KobreThun Desktop" / "marker";
  for (int i = 0; i < 500 && read_file(marker) != "started\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(read_file(marker), "started\n");
}

}  // namespace
}  // namespace kobrethun::gui
