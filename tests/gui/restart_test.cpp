/*
 * Tests reboot_now, which runs schtasks.exe through a HiddenRunner to create, run and delete a
 * one-shot reboot task, and first_output_line, which chooses the line quoted in error messages.
 * FakeSchtasks answers each verb from a scripted Outcome and records every argument list. This
 * lets each case check both the JSON answer and the calls that were made.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_test_support.hpp"
#include "installer_gui/restart.hpp"

namespace kobrethun::gui {
namespace {

using testing::payload_example;

using Outcome = std::expected<CommandOutput, std::string>;

// Answers the three schtasks calls from a script and records them.
struct FakeSchtasks {
  // Only remove has a default; the tests always give create and run explicitly.
  Outcome create, run, remove = CommandOutput{0, ""};
  std::vector<std::vector<std::string>> calls;

  HiddenRunner runner() {
    // Every verb other than /create and /run receives the remove outcome; args.at(0) throws if a
    // call has no arguments.
    return [this](std::string_view program, const std::vector<std::string>& args) -> Outcome {
      EXPECT_EQ(program, "schtasks.exe");
      calls.push_back(args);
      if (args.at(0) == "/create")
        return create;
      if (args.at(0) == "/run")
        return run;
      return remove;
    };
  }
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      out.push_back(c.at(0));
    return out;
  }
};

// Encodes either the success text or the error as a JSON string, so both can be compared with
// payload examples.
std::string as_json(const std::expected<std::string, std::string>& answer) {
  return Json(answer ? *answer : answer.error()).dump();
}

const std::string HINT(RESTART_HINT);
// The error a runner returns when the program cannot be started at all; for create and for run
// alike, it maps to the same no-schtasks answer.
const std::string NOT_STARTED = "schtasks.exe could not be started: No such file or directory";

TEST(RebootNow, CallsAndMessagesFollowTheTaskScheduler) {
  struct Row {
    std::string name;
    Outcome create, run, remove;
    bool ok;
    std::string answer;
    std::vector<std::string> verbs;
  };
  // A failed create stops all further calls. Once create succeeds, the delete follows even when
  // run fails, and a failing delete leaves the success in place. Output that is only whitespace
  // yields "unknown error", and exit code 5 does not appear in the message.
  const std::vector<Row> rows = {
      {"success",
       CommandOutput{0, "SUCCESS"},
       CommandOutput{0, "SUCCESS"},
       CommandOutput{0, ""},
       true,
       payload_example("reboot-now-resolve"),
       {"/create", "/run", "/delete"}},
      {"success although the delete fails",
       CommandOutput{0, ""},
       CommandOutput{0, ""},
       CommandOutput{1, "ERROR"},
       true,
       payload_example("reboot-now-resolve"),
       {"/create", "/run", "/delete"}},
      {"create refused",
       CommandOutput{1, "ERROR: Access is denied.\r\n"},
       CommandOutput{0, ""},
       CommandOutput{0, ""},
       false,
       payload_example("reboot-now-reject-not-elevated"),
       {"/create"}},
      {"schtasks missing",
       std::unexpected(NOT_STARTED),
       CommandOutput{0, ""},
       CommandOutput{0, ""},
       false,
       payload_example("reboot-now-reject-no-schtasks"),
       {"/create"}},
      {"run refused",
       CommandOutput{0, ""},
       CommandOutput{1, "\r\nERROR: The task could not be started.\r\nmore\r\n"},
       CommandOutput{0, ""},
       false,
       payload_example("reboot-now-reject-run-failed"),
       {"/create", "/run", "/delete"}},
      {"run cannot start",
       CommandOutput{0, ""},
       std::unexpected(NOT_STARTED),
       CommandOutput{0, ""},
       false,
       payload_example("reboot-now-reject-no-schtasks"),
       {"/create", "/run", "/delete"}},
      {"run refused silently",
       CommandOutput{0, ""},
       CommandOutput{5, " \r\n\t\n"},
       CommandOutput{0, ""},
       false,
       Json("The reboot task could not be started (unknown error). " + HINT).dump(),
       {"/create", "/run", "/delete"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Calls start empty so that verbs() reflects only this row's run.
    FakeSchtasks tool{row.create, row.run, row.remove, {}};
    const auto answer = reboot_now(tool.runner());
    EXPECT_EQ(answer.has_value(), row.ok);
    EXPECT_EQ(as_json(answer), row.answer);
    EXPECT_EQ(tool.verbs(), row.verbs);
  }
}

TEST(RebootNow, TaskIsOneShotSystemShutdownUnderItsOwnName) {
  FakeSchtasks tool{CommandOutput{0, ""}, CommandOutput{0, ""}, CommandOutput{0, ""}, {}};
  ASSERT_TRUE(reboot_now(tool.runner()));
  // The task runs once as SYSTEM at highest level; /f on create replaces any task of the same
  // name, and /f on delete skips the confirmation.
  const std::vector<std::vector<std::string>> expected = {
      {"/create", "/tn", "KobreThunSetupReboot", "/tr", "shutdown /r /t 0 /f", "/sc", "once", "/st",
       "00:00", "/ru", "SYSTEM", "/rl", "HIGHEST", "/f"},
      {"/run", "/tn", "KobreThunSetupReboot"},
      {"/delete", "/tn", "KobreThunSetupReboot", "/f"},
  };
  EXPECT_EQ(tool.calls, expected);
}

TEST(FirstOutputLine, FirstNonBlankLineKeepsItsOwnSpaces) {
  // Lines split only at \n with a trailing \r dropped, so "a\rb" stays one line. Lines of only
  // whitespace are skipped, the chosen line keeps its own spaces, and empty or all-blank text
  // gives "unknown error".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "unknown error"},
      {"\r\n \t\r\n\n", "unknown error"},
      {"   ERROR: denied.  \r\nnext", "   ERROR: denied.  "},
      {"\n\nsecond\r\nthird", "second"},
      {"last line without end", "last line without end"},
      {"a\rb\r\n", "a\rb"},
  };
  for (const auto& [text, line] : rows)
    EXPECT_EQ(first_output_line(text), line) << text;
}

}  // namespace
}  // namespace kobrethun::gui
