#include "platform/detached_start.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <system_error>
#include <thread>

extern char** environ;

namespace kobrethun::platform {

std::expected<void, std::string> start_detached(const std::filesystem::path& program) {
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec here, so a file that cannot run is an error.
  if (const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    return std::unexpected(std::generic_category().message(rc));
  }
  // The POSIX stand-in for closing the process handle: reap the child whenever it ends, so it
  // never lingers as a zombie, without anyone waiting for it.
  try {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the child still runs; it is reaped when the installer exits.
  }
  return {};
}

}  // namespace kobrethun::platform
