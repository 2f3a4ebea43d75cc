#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "shell/context.hpp"

namespace kobrethun::gui {

// The application context is large and built once; its own thread gets a roomy stack.
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Builds the context on a new thread with an 8 MiB stack and waits for it. Never returns a
// failure: a thread that cannot be created is fatal, and a failed build writes one line to
// standard error and ends the process with status 101.
shell::Context build_context_on_startup_thread(
    std::function<std::expected<shell::Context, std::string>()> build);

}  // namespace kobrethun::gui
