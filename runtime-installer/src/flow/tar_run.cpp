#include "runtime_installer/flow/bundle_extract.hpp"

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "runtime_installer/text/text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <future>
#include <thread>
#include <utility>

namespace kobrethun {

namespace {

// At most this much of tar's standard output is read, and dropped, after its exit.
constexpr std::size_t STDOUT_DRAIN_LIMIT = std::size_t{1} << 20;

void drain_stdout(platform::PipeReader& pipe) {
  std::array<char, 8192> buffer{};
  std::size_t total = 0;
  while (total < STDOUT_DRAIN_LIMIT) {
    const auto n = pipe.read_some(
        std::span<char>(buffer.data(), std::min(buffer.size(), STDOUT_DRAIN_LIMIT - total)));
    if (!n || *n == 0)
      break;
    total += *n;
  }
  pipe.close();
}

TarOutcome kill_and_give_up(platform::Process& tar) {
  (void)tar.terminate();
  (void)tar.wait();
  return {TarOutcome::TimedOut{}};
}

}  // namespace

std::string tar_stderr_reader(platform::PipeReader pipe) {
  std::string bytes;
  std::array<char, 8192> buffer{};
  while (true) {
    const auto n = pipe.read_some(buffer);
    if (!n || *n == 0)
      break;  // a read error keeps what came before it
    bytes.append(buffer.data(), *n);
  }
  pipe.close();
  return utf8_lossy(bytes);
}

TarOutcome extract_bundle(const std::vector<std::string>& args, const TarRun& run) {
  const platform::SpawnOptions options(run.program, args);
  auto started = platform::Process::spawn(options);
  if (!started)
    return {TarOutcome::TimedOut{}};
  platform::Process& tar = *started;

  // The reader owns the error pipe from here on, so tar never blocks on it. A detached thread
  // lets a terminated tar's reader finish by itself without anyone waiting for it.
  std::packaged_task<std::string(platform::PipeReader)> reader(tar_stderr_reader);
  std::future<std::string> stderr_text = reader.get_future();
  std::thread(std::move(reader), std::move(tar.stderr_pipe())).detach();

  const auto deadline = platform::MonotonicClock::now() + run.budget;
  while (true) {
    const auto state = tar.try_wait();
    if (!state)
      return kill_and_give_up(tar);
    if (*state) {
      drain_stdout(tar.stdout_pipe());
      std::string text;
      try {
        text = stderr_text.get();
      } catch (...) {
        // An abnormal end of the reader leaves the text empty.
      }
      return {TarOutcome::Exited{**state, std::move(text)}};
    }
    const auto now = platform::MonotonicClock::now();
    if (now >= deadline)
      return kill_and_give_up(tar);
    // Returns as soon as tar ends; the next query then sees its exit.
    if (!tar.wait_for(std::min<std::chrono::nanoseconds>(TAR_POLL_INTERVAL, deadline - now)))
      return kill_and_give_up(tar);
  }
}

}  // namespace kobrethun
