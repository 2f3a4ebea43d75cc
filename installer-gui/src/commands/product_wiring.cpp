/*
 * Binds the command layer to the engine's own functions and the real host calls; this is the
 * context the two-argument invoke_handler uses.
 */
#include "installer_gui/commands.hpp"
#include "runtime_installer/flow/install_guard.hpp"
#include "runtime_installer/flow/install_sequence.hpp"

namespace kobrethun::gui {

// Each entry forwards to the engine function of the same name, with no extra handling.
EngineEntry EngineEntry::product() {
  EngineEntry engine;
  engine.install_preflight = [] { return kobrethun::install_preflight(); };
  engine.release_install_flag = [] { kobrethun::release_install_flag(); };
  engine.run_install = [](const ProgressSink& sink, const std::atomic<bool>& cancel,
                          const std::string& base_url) {
    return kobrethun::run_install(sink, cancel, base_url);
  };
  return engine;
}

CommandContext CommandContext::product() {
  CommandContext context;
  context.engine = EngineEntry::product();
  context.status = [] { return gui::status(); };
  context.run_hidden = [](std::string_view program, const std::vector<std::string>& args) {
    return gui::run_hidden(program, args);
  };
  return context;
}

bool invoke_handler(const CommandCall& call, Shell& shell, InstallState& state) {
  // Built on the first call, even if calls race, and then shared by every later command.
  static const CommandContext product = CommandContext::product();
  return invoke_handler(call, shell, state, product);
}

}  // namespace kobrethun::gui
