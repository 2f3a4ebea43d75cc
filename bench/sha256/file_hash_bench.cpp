// Hashes one large file with the engine's streaming file hash and with `sha256sum`, in the same
// run and over the same (page-cached) file, and prints both throughputs, their ratio and the
// engine's peak resident memory.
//
//   bench-file-hash [MiB]      (default 1024)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "runtime_installer/sha256.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void write_test_file(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, bytes - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
  if (!out) {
    std::cerr << "cannot write " << path << "\n";
    std::exit(1);
  }
}

// The digest that sha256sum prints, or empty.
std::string run_sha256sum(const fs::path& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string file = path.string();
  char name[] = "sha256sum";
  char* argv[] = {name, file.data(), nullptr};
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string output;
  char buffer[256];
  ssize_t n = 0;
  while (err == 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  if (err != 0 || waitpid(pid, &status, 0) < 0 || status != 0)
    return {};
  return output.substr(0, output.find(' '));
}

// User plus system time of this process, or of its waited-for children.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib << 20;
  const fs::path path =
      fs::temp_directory_path() / ("kobrethun-bench-hash-" + std::to_string(getpid()) + ".bin");
  write_test_file(path, bytes);

  // Warm the page cache for both contenders alike.
  (void)kobrethun::sha256_file_hex(path);
  const long rss_before = peak_rss_kib();

  double cpu = cpu_seconds(RUSAGE_SELF);
  auto start = Clock::now();
  const auto engine_digest = kobrethun::sha256_file_hex(path);
  const double engine_seconds = seconds_since(start);
  const double engine_cpu = cpu_seconds(RUSAGE_SELF) - cpu;
  const long rss_after = peak_rss_kib();

  cpu = cpu_seconds(RUSAGE_CHILDREN);
  start = Clock::now();
  const std::string tool_digest = run_sha256sum(path);
  const double tool_seconds = seconds_since(start);
  const double tool_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu;
  fs::remove(path);

  if (!engine_digest || tool_digest.empty() || *engine_digest != tool_digest) {
    std::cerr << "digests differ or a run failed: engine "
              << (engine_digest ? *engine_digest : std::string("error")) << ", sha256sum "
              << tool_digest << "\n";
    return 1;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("file:            %llu MiB, digest %s\n", static_cast<unsigned long long>(mib),
              tool_digest.c_str());
  std::printf("                  wall clock                 CPU time\n");
  std::printf("engine:          %8.1f MB/s (%6.3f s)   %8.1f MB/s (%6.3f s)\n", mb / engine_seconds,
              engine_seconds, mb / engine_cpu, engine_cpu);
  std::printf("sha256sum:       %8.1f MB/s (%6.3f s)   %8.1f MB/s (%6.3f s)\n", mb / tool_seconds,
              tool_seconds, mb / tool_cpu, tool_cpu);
  std::printf("ratio:           %8.2f x (target >= 5)   %8.2f x\n", tool_seconds / engine_seconds,
              tool_cpu / engine_cpu);
  std::printf("engine peak RSS: %8.1f MiB (target < 64; %.1f MiB before hashing)\n",
              static_cast<double>(rss_after) / 1024.0, static_cast<double>(rss_before) / 1024.0);
  return 0;
}
