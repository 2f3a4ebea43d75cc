/*
 * Points standard error at the null device while any SilencedStderr lives, counting holders under
 * a mutex so only the first redirects and only the last restores the saved descriptor.
 */
#include "platform/null_device.hpp"

#include <cstdio>
#include <mutex>

#include "stderr_redirect.hpp"

namespace kobrethun::platform {
namespace {

std::mutex silence_mutex;
int silence_holders = 0;
UniqueFd saved_stderr;

}  // namespace

SilencedStderr::SilencedStderr() {
  const std::lock_guard lock(silence_mutex);
  if (silence_holders++ > 0)
    return;
  // Flushed first so text already buffered reaches the old target.
  std::fflush(stderr);
  saved_stderr = duplicate_stderr();
  if (!saved_stderr)
    return;
  if (const UniqueFd null_device = open_null_device())
    redirect_stderr(null_device);
}

SilencedStderr::~SilencedStderr() {
  const std::lock_guard lock(silence_mutex);
  if (--silence_holders > 0 || !saved_stderr)
    return;
  std::fflush(stderr);
  redirect_stderr(saved_stderr);
  saved_stderr.reset();
}

}  // namespace kobrethun::platform
