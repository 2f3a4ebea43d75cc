/*
 * Starts the shell with one managed InstallState, shared by every command call, then runs the
 * window's loop on a context built on its own thread.
 */
#include "run.hpp"

#include <memory>

#include "installer_config/app_config.hpp"
#include "installer_gui/commands.hpp"
#include "shell/app.hpp"
#include "startup.hpp"

namespace kobrethun::gui {

void run() {
  shell::Builder builder;
  // Managed once, so every call sees the same in-progress flag and host-call queue.
  builder.manage(std::make_shared<InstallState>());
  builder.invoke_handler([](shell::AppHandle& app, CommandCall call) {
    return invoke_handler(call, app, app.state<InstallState>());
  });
  shell::Context context = build_context_on_startup_thread(
      [] { return config::build_app_context(config::embedded_assets()); });
  if (auto ran = builder.run(std::move(context)); !ran)
    shell::fatal("run KobreThun Setup (runtime): " + ran.error());
}

}  // namespace kobrethun::gui
