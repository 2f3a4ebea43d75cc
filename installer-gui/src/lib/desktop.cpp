/*
 * Finds the desktop program under the user's LOCALAPPDATA and starts it detached, answering with
 * its path or a page-ready error.
 */
#include "installer_gui/desktop.hpp"

#include <system_error>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "runtime_installer/text/text.hpp"

namespace kobrethun::gui {

std::optional<std::filesystem::path> find_desktop_exe() {
  const auto local = platform::env_path("LOCALAPPDATA");
  if (!local)
    return std::nullopt;
  std::filesystem::path exe = *local / "KobreThun Desktop" / "kobrethun-desktop.exe";
  // The error_code overload keeps a missing or unreadable path from throwing; any such error reads
  // as not installed.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(exe, ec))
    return std::nullopt;
  return exe;
}

std::expected<std::string, std::string> open_desktop() {
  const auto exe = find_desktop_exe();
  if (!exe)
    return std::unexpected(std::string("the desktop is not installed yet"));
  // Not waited for and not watched: the desktop outlives the installer.
  if (auto started = platform::spawn_detached(path_text(*exe), {}); !started) {
    return std::unexpected("the desktop could not be started: " + started.error().message());
  }
  // The path text is the success answer the page receives.
  return path_text(*exe);
}

}  // namespace kobrethun::gui
