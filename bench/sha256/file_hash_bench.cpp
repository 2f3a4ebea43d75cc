// Hashes one large (page-cached) file with the engine's streaming file hash, with
// `openssl dgst -sha256` and with `sha256sum`, each in a fresh process, in interleaved rounds,
// and prints the medians, the median of the round-by-round ratios and the engine's peak RSS.
// A fresh process matters: a second pass in a warm process hides how its buffer was placed.
//
//   bench-file-hash [MiB] [rounds]      (defaults 1024 and 7)
//   bench-file-hash --hash FILE         (one engine hash: prints the digest)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "runtime_installer/setup/sha256.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

struct Run {
  std::string output;
  double seconds = 0;
  long peak_rss_kib = 0;
  bool ok = false;
};

// Runs a command to its end, timing it from spawn to reap, and keeps its standard output.
Run run(std::vector<std::string> argv) {
  Run result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0)
    return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  char buffer[256];
  ssize_t n = 0;
  while (err == 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    result.output.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  result.ok = err == 0 && wait4(pid, &status, 0, &usage) == pid && status == 0;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

// The hex digest at the start of sha256sum's line or after "= " in openssl's.
std::string digest_of(const std::string& output) {
  const auto eq = output.find("= ");
  const std::string rest = eq == std::string::npos ? output : output.substr(eq + 2);
  return rest.substr(0, std::min(rest.find_first_of(" \n"), std::size_t{64}));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hash") == 0) {
    const auto digest = kobrethun::sha256_file_hex(argv[2]);
    if (!digest)
      return 1;
    std::printf("%s\n", digest->c_str());
    return 0;
  }
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::uint64_t bytes = mib << 20;
  const fs::path path =
      fs::temp_directory_path() / ("kobrethun-bench-hash-" + std::to_string(getpid()) + ".bin");
  write_test_file(path, bytes);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::vector<std::string>> commands = {
      {self, "--hash", path.string()},
      {"openssl", "dgst", "-sha256", path.string()},
      {"sha256sum", path.string()},
  };
  const char* names[] = {"engine", "openssl dgst", "sha256sum"};

  // One warm-up round puts the file in the page cache for all three alike.
  std::vector<std::vector<double>> seconds(commands.size());
  std::vector<double> vs_openssl, vs_sha256sum;
  long engine_rss = 0;
  std::string digest;
  for (int round = 0; round <= rounds; ++round) {
    std::vector<double> t;
    for (std::size_t c = 0; c < commands.size(); ++c) {
      const Run r = run(commands[c]);
      const std::string d = digest_of(r.output);
      if (!r.ok || d.size() != 64 || (!digest.empty() && d != digest)) {
        std::cerr << names[c] << " failed or disagrees: " << r.output << "\n";
        fs::remove(path);
        return 1;
      }
      digest = d;
      t.push_back(r.seconds);
      if (c == 0)
        engine_rss = std::max(engine_rss, r.peak_rss_kib);
    }
    if (round == 0)
      continue;
    for (std::size_t c = 0; c < t.size(); ++c)
      seconds[c].push_back(t[c]);
    vs_openssl.push_back(t[1] / t[0]);
    vs_sha256sum.push_back(t[2] / t[0]);
  }
  fs::remove(path);

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("file: %llu MiB, digest %s; %d interleaved rounds, each hash a fresh process\n",
              static_cast<unsigned long long>(mib), digest.c_str(), rounds);
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const double m = median(seconds[c]);
    std::printf("%-13s median %7.3f s  %8.1f MB/s\n", names[c], m, mb / m);
  }
  std::printf("engine speed / openssl dgst: %5.2f x (median of rounds; target >= 0.95)\n",
              median(vs_openssl));
  std::printf("engine speed / sha256sum:    %5.2f x (median of rounds; target >= 5)\n",
              median(vs_sha256sum));
  std::printf("engine peak RSS: %.1f MiB\n", static_cast<double>(engine_rss) / 1024.0);
  return 0;
}
