#include "installer_gui/restart.hpp"

#include <vector>

namespace kobrethun::gui {

namespace {

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

std::string with_hint(std::string message) {
  return message + std::string(RESTART_HINT);
}

}  // namespace

std::string first_output_line(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    if (!is_blank(line))
      return std::string(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return "unknown error";
}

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
  if (!started) {
    return std::unexpected(with_hint("schtasks could not be started: " + started.error() + ". "));
  }
  if (started->code != 0) {
    return std::unexpected(with_hint("The reboot task could not be started (" +
                                     first_output_line(started->text) + "). "));
  }
  return "Restarting now \u2014 the setup will resume when the machine is back (re-open KobreThun "
         "Setup if it did not open).";
}

}  // namespace kobrethun::gui
