#pragma once

#include "platform/unique_fd.hpp"

// What SilencedStderr asks of each backend.
namespace kobrethun::platform {

// A second descriptor for what standard error is now; none when it cannot be had.
UniqueFd duplicate_stderr();

// Makes standard error refer to what `fd` does.
void redirect_stderr(const UniqueFd& fd);

}  // namespace kobrethun::platform
