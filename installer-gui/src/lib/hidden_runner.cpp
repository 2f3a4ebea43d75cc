/*
 * Runs a tool through the platform process layer and returns its exit code with both streams
 * decoded from console bytes.
 */
#include "installer_gui/hidden_runner.hpp"

#include "platform/process.hpp"
#include "runtime_installer/wsl/console_decode.hpp"

namespace kobrethun::gui {

std::expected<CommandOutput, std::string> run_hidden(std::string_view program,
                                                     const std::vector<std::string>& args) {
  auto not_started = [&](const std::error_code& error) {
    return std::unexpected(std::string(program) + " could not be started: " + error.message());
  };
  auto process = platform::Process::spawn(platform::SpawnOptions(std::string(program), args));
  if (!process)
    return not_started(process.error());
  auto output = platform::capture_output(*process);
  // A capture failure is reported in the same message shape as a failed start.
  if (!output)
    return not_started(output.error());
  // Standard output comes first and standard error follows, with no separator between them.
  return CommandOutput{
      .code = output->code,
      .text =
          decode_console_output(output->stdout_bytes) + decode_console_output(output->stderr_bytes),
  };
}

}  // namespace kobrethun::gui
