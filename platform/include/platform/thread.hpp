#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace kobrethun::platform {

// Runs `body` on a new thread with a stack of at least `stack_bytes`, named `name` where the
// system names threads, and waits for it to end. The error is the system's reason when the
// thread cannot be created; `body` has not run then. `body` must not throw.
std::expected<void, std::string> run_on_sized_thread(std::size_t stack_bytes,
                                                     const std::string& name,
                                                     const std::function<void()>& body);

}  // namespace kobrethun::platform
