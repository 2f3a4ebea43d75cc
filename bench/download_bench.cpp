// Throughput and peak memory of download_to_file against the curl command-line tool, both
// fetching the same body from the loopback test server in the same run.
//
//   download_bench [--size-mib N] [--runs N] [--https] [--dir DIR]

#include "runtime_installer/download.hpp"
#include "test_http_server.hpp"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using kobrethun::testing::Body;
using kobrethun::testing::TestHttpServer;

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// Peak resident set of this process since the last reset, in KiB.
std::optional<long> peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::stol(line.substr(6));
    }
  }
  return std::nullopt;
}

bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool same_size(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  return fs::file_size(path, ec) == size && !ec;
}

struct EngineRun {
  double seconds = 0;
  std::optional<long> peak_kib;
};

EngineRun run_engine(const std::string& url, const fs::path& target, std::uint64_t size,
                     const kobrethun::EngineConfig& config) {
  // Any file already at the target is removed first, so a leftover of the right size cannot pass
  // the size check after a failed download.
  fs::remove(target);
  std::atomic<bool> cancel{false};
  std::uint64_t events = 0;
  const kobrethun::ProgressSink sink = [&events](const kobrethun::ProgressEvent&) { ++events; };
  // The peak is reset just before the clock starts so VmHWM covers this download only; if the
  // reset fails the peak is left empty rather than reporting a high-water mark from earlier work.
  const bool reset = reset_peak_rss();
  const auto start = std::chrono::steady_clock::now();
  const auto result = kobrethun::download_to_file(url, target, sink, cancel, true, config);
  // Time is taken before the size checks, so the file_size call is not counted in the download.
  EngineRun run{seconds_since(start), reset ? peak_rss_kib() : std::nullopt};
  // The result carries the byte count the engine reports, and the file on disk must match it too;
  // any mismatch ends the whole bench with exit status 1.
  if (!result || *result != size || !same_size(target, size)) {
    std::cerr << "download_to_file failed: "
              << (result ? "wrong size" : kobrethun::engine_error_message(result.error())) << "\n";
    std::exit(1);
  }
  fs::remove(target);
  return run;
}

double run_curl(const std::string& url, const fs::path& target, std::uint64_t size, bool https) {
  fs::remove(target);
  std::string command = "curl --silent --show-error --output '" + target.string() + "' ";
  if (https) {
    command += "--cacert '" + kobrethun::testing::test_ca_pem_path().string() + "' ";
  }
  command += "'" + url + "'";
  const auto start = std::chrono::steady_clock::now();
  // std::system runs curl through the shell, so this time includes starting curl as a process,
  // while the engine is timed in-process.
  const int status = std::system(command.c_str());
  const double seconds = seconds_since(start);
  // A non-zero status covers both a shell failure and curl's own error exit.
  if (status != 0 || !same_size(target, size)) {
    std::cerr << "curl failed: " << command << "\n";
    std::exit(1);
  }
  fs::remove(target);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  int runs = 3;
  bool https = false;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      size_mib = std::stoull(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      // At least one run, so the best rates and their ratio always come from a measured run.
      runs = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--https") {
      https = true;
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::cerr << "usage: download_bench [--size-mib N] [--runs N] [--https] [--dir DIR]\n";
      return 2;
    }
  }
  // The process id keeps concurrent benches from sharing a scratch directory.
  dir /= "kobrethun-download-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);

  // With the default 1024 MiB the body is 1 GiB, so the two clients download 2 GiB per run between
  // them.
  const std::uint64_t size = size_mib * MIB;
  // The server lives in this process, so its memory is part of every peak RSS reading, as the
  // final report says.
  TestHttpServer server(https ? TestHttpServer::Scheme::Https : TestHttpServer::Scheme::Http);
  server.serve("/blob", Body::pattern(size), {.chunk_size = 256 * 1024});
  server.serve("/small", Body::pattern(16 * MIB), {.chunk_size = 256 * 1024});
  kobrethun::EngineConfig config;
  if (https) {
    config.extra_ca_pem = kobrethun::testing::test_ca_pem();
  }

  // Memory must not grow with the body: compare the peak of a small download with the big one.
  const EngineRun small = run_engine(server.url("/small"), dir / "engine.bin", 16 * MIB, config);

  // Rates start at zero, so the first run always sets the best.
  double best_engine = 0;
  double best_curl = 0;
  std::optional<long> peak_kib;
  // The engine always runs before curl within a run.
  for (int run = 0; run < runs; ++run) {
    const EngineRun engine = run_engine(server.url("/blob"), dir / "engine.bin", size, config);
    const double curl = run_curl(server.url("/blob"), dir / "curl.bin", size, https);
    // Rate in MiB/s, e.g. 1024 MiB in 2.0 s gives 512.0 MiB/s.
    const double engine_mibs = static_cast<double>(size_mib) / engine.seconds;
    const double curl_mibs = static_cast<double>(size_mib) / curl;
    std::printf("run %d: download_to_file %.1f MiB/s, curl %.1f MiB/s\n", run + 1, engine_mibs,
                curl_mibs);
    best_engine = std::max(best_engine, engine_mibs);
    best_curl = std::max(best_curl, curl_mibs);
    if (engine.peak_kib) {
      // value_or(0) lets the first reported peak stand; later runs keep the largest.
      peak_kib = std::max(peak_kib.value_or(0), *engine.peak_kib);
    }
  }
  // The scratch directory is removed before the report; only the timings and peaks are needed from
  // here on.
  fs::remove_all(dir);

  std::printf("body: %llu MiB over loopback %s, best of %d runs\n",
              static_cast<unsigned long long>(size_mib), https ? "HTTPS" : "HTTP", runs);
  std::printf("download_to_file: %.1f MiB/s\n", best_engine);
  std::printf("curl:             %.1f MiB/s\n", best_curl);
  // The ratio compares best runs, e.g. 490 / 500 = 0.980, which meets the 0.95 target.
  std::printf("ratio:            %.3f (target >= 0.95)\n", best_engine / best_curl);
  // Both the large and the 16 MiB peaks are needed to show that memory does not grow with the
  // body; if either is missing, neither is printed.
  if (peak_kib && small.peak_kib) {
    std::printf(
        "peak RSS of the process during the download (test server included): %.1f MiB "
        "for %llu MiB, %.1f MiB for 16 MiB (target < 32 MiB)\n",
        static_cast<double>(*peak_kib) / 1024.0, static_cast<unsigned long long>(size_mib),
        static_cast<double>(*small.peak_kib) / 1024.0);
  } else {
    std::printf("peak RSS: unavailable (cannot reset /proc/self/clear_refs)\n");
  }
  return 0;
}
