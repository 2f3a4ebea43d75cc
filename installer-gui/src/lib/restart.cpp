/*
 * Restarts the machine through a one-off scheduled task that runs as SYSTEM. Any failure becomes a
 * message with RESTART_HINT appended.
 */
#include "installer_gui/restart.hpp"

#include <vector>

#include "runtime_installer/text/text.hpp"

namespace kobrethun::gui {

namespace {

std::string with_hint(std::string message) {
  return message + std::string(RESTART_HINT);
}

}  // namespace

// Returns the first line that is not blank, without trimming it, to quote tool output briefly.
// When every line is blank it returns "unknown error".
std::string first_output_line(std::string_view text) {
  for (const std::string_view line : split_lines(text)) {
    if (!trim_white_space(line).empty())
      return std::string(line);
  }
  return "unknown error";
}

// Creates the task, runs it, then deletes it; /f on create replaces any task already registered
// under that name. The once-at-00:00 schedule is never waited for, because /run starts the task
// straight away.
std::expected<std::string, std::string> reboot_now(const HiddenRunner& run) {
  const std::string task(REBOOT_TASK_NAME);
  const std::vector<std::string> create = {
      "/create", "/tn",  task,      "/tr",   "shutdown /r /t 0 /f",
      "/sc",     "once", "/st",     "00:00", "/ru",
      "SYSTEM",  "/rl",  "HIGHEST", "/f"};
  auto created = run("schtasks.exe", create);
  if (!created) {
    return std::unexpected(with_hint("schtasks could not be started: " + created.error() + ". "));
  }
  if (created->code != 0) {
    // Creating a SYSTEM task needs administrator rights; a refusal is read as their absence.
    return std::unexpected(with_hint("The reboot task could not be created (" +
                                     first_output_line(created->text) +
                                     ") \u2014 this installer is not running elevated. "));
  }

  auto started = run("schtasks.exe", {"/run", "/tn", task});
  // The task is removed on every path once it exists; how the delete went changes nothing.
  (void)run("schtasks.exe", {"/delete", "/tn", task, "/f"});
  // A start failure is only reported after the delete has been tried, so this path also tries to
  // remove the task.
  if (!started) {
    return std::unexpected(with_hint("schtasks could not be started: " + started.error() + ". "));
  }
  if (started->code != 0) {
    return std::unexpected(with_hint("The reboot task could not be started (" +
                                     first_output_line(started->text) + "). "));
  }
  // Success means only that the task started; the restart comes afterwards, and this text is what
  // the page shows in the meantime.
  return "Restarting now \u2014 the setup will resume when the machine is back (re-open KobreThun "
         "Setup if it did not open).";
}

}  // namespace kobrethun::gui
