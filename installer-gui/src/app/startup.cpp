/*
 * Builds the application context on a dedicated thread with a large stack and hands it back. Every
 * way the build can fail, a thrown exception included, ends the process instead of returning.
 */
#include "startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "platform/thread.hpp"
#include "shell/app.hpp"

namespace kobrethun::gui {

shell::Context build_context_on_startup_thread(
    std::function<std::expected<shell::Context, std::string>()> build) {
  std::optional<shell::Context> context;
  std::string error;
  // Captures by reference: context and error live on this frame, which holds only because
  // run_on_sized_thread waits for the thread before it returns.
  auto started = platform::run_on_sized_thread(kContextStackSize, "app-context", [&] {
    try {
      auto built = build();
      if (built)
        context = std::move(*built);
      else
        error = built.error();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure";
    }
  });
  if (!started)
    shell::fatal("unable to create thread with 8MiB stack: " + started.error());
  if (!context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*context);
}

}  // namespace kobrethun::gui
