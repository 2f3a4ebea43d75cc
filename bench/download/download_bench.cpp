// Throughput and peak memory of download_to_file against the curl command-line tool, both
// fetching the same body from the loopback test server in the same run.
//
// With --https it then times small requests one by one, as an install makes them (one trust
// store for all), against a fresh curl trusting only the test CA for each: 4 KiB alone, then
// 4 KiB behind five redirects to the same host (against curl -L).
//
//   download_bench [--size-mib N] [--runs N] [--https] [--requests N] [--dir DIR]
//
// A redirect chain is timed as whole commands against `curl -L`, with farm-bench:
//   download_bench --serve-redirects     (prints the port; serves until killed)
//   farm-bench --vs "curl -sS -L --cacert tests/fixtures/tls/test-ca.pem -o /dev/null URL"
//     -- download_bench --fetch URL            (URL: https://127.0.0.1:PORT/r1)

#include "runtime_installer/flow/download.hpp"
#include "runtime_installer/http/trust_scope.hpp"
#include "test_http_server.hpp"

#include <sys/wait.h>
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
#include <vector>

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
  fs::remove(target);
  std::atomic<bool> cancel{false};
  std::uint64_t events = 0;
  const kobrethun::ProgressSink sink = [&events](const kobrethun::ProgressEvent&) { ++events; };
  const bool reset = reset_peak_rss();
  const auto start = std::chrono::steady_clock::now();
  const auto result = kobrethun::download_to_file(url, target, sink, cancel, true, config);
  EngineRun run{seconds_since(start), reset ? peak_rss_kib() : std::nullopt};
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
  const int status = std::system(command.c_str());
  const double seconds = seconds_since(start);
  if (status != 0 || !same_size(target, size)) {
    std::cerr << "curl failed: " << command << "\n";
    std::exit(1);
  }
  fs::remove(target);
  return seconds;
}

// curl's own figure for the request (%{time_total}), so its process start does not count.
double curl_request_ms(const std::string& url, const fs::path& target, const std::string& flags) {
  const std::string command = "curl " + flags + " --silent --show-error --output '" + target.string() +
                              "' --write-out '%{time_total}' --cacert '" +
                              kobrethun::testing::test_ca_pem_path().string() + "' '" + url + "'";
  FILE* out = ::popen(command.c_str(), "r");
  double seconds = -1;
  if (out == nullptr || std::fscanf(out, "%lf", &seconds) != 1 || ::pclose(out) != 0 ||
      seconds < 0) {
    std::cerr << "curl failed: " << command << "\n";
    std::exit(1);
  }
  fs::remove(target);
  return seconds * 1000;
}

double median_of(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Small HTTPS requests in turn, the engine's inside one trust scope as in an install. `what`
// names them; `curl_flags` are curl's own (-L for a redirect chain).
void time_requests(const char* what, const std::string& url, const std::string& curl_flags,
                   const fs::path& dir, std::uint64_t size, int requests,
                   const kobrethun::EngineConfig& config) {
  const kobrethun::SharedTrustScope scope(config);
  std::vector<double> engine_ms;
  std::vector<double> curl_ms;
  std::vector<double> ratios;
  for (int i = 0; i < requests; ++i) {
    const double engine = run_engine(url, dir / "engine.bin", size, config).seconds * 1000;
    const double curl = curl_request_ms(url, dir / "curl.bin", curl_flags);
    engine_ms.push_back(engine);
    curl_ms.push_back(curl);
    ratios.push_back(engine / curl);
  }
  std::printf("%d HTTPS requests of %llu KiB%s in turn:\n", requests,
              static_cast<unsigned long long>(size / 1024), what);
  std::printf("  download_to_file: first %.1f ms, median %.1f ms (system trust store loads: %d)\n",
              engine_ms.front(), median_of(engine_ms), scope.loads());
  std::printf("  curl %s--cacert (one CA; its own time_total): median %.1f ms\n",
              curl_flags.empty() ? "" : (curl_flags + " ").c_str(), median_of(curl_ms));
  std::printf("  time per request / curl's: median %.2f x\n", median_of(ratios));
}

// 4 KiB at /tiny behind five redirects to the same host, from /r1.
void serve_redirect_chain(TestHttpServer& server) {
  server.serve("/tiny", Body::pattern(4096));
  for (int i = 1; i <= 5; ++i) {
    server.serve("/r" + std::to_string(i), Body::bytes(""),
                 {.redirect_to = i == 5 ? "/tiny" : "/r" + std::to_string(i + 1)});
  }
}

// The chain on connections kept open, as a CDN keeps them.
int serve_redirects() {
  TestHttpServer server(TestHttpServer::Scheme::Https, 0, TestHttpServer::Connections::KeptOpen);
  serve_redirect_chain(server);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  ::pause();
  return 0;
}

// One download as an install makes it, for timing as a whole command.
int fetch(const std::string& url) {
  kobrethun::EngineConfig config;
  config.extra_ca_pem = kobrethun::testing::test_ca_pem();
  const fs::path target =
      fs::temp_directory_path() / ("kobrethun-fetch-" + std::to_string(::getpid()));
  std::atomic<bool> cancel{false};
  const auto result =
      kobrethun::download_to_file(url, target, [](const auto&) {}, cancel, false, config);
  fs::remove(target);
  if (!result) {
    std::cerr << kobrethun::engine_error_message(result.error()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--serve-redirects") {
    return serve_redirects();
  }
  if (argc == 3 && std::string(argv[1]) == "--fetch") {
    return fetch(argv[2]);
  }
  std::uint64_t size_mib = 1024;
  int runs = 3;
  int requests = 15;
  bool https = false;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      size_mib = std::stoull(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--https") {
      https = true;
    } else if (arg == "--requests" && i + 1 < argc) {
      requests = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::cerr << "usage: download_bench [--size-mib N] [--runs N] [--https] [--requests N] "
                   "[--dir DIR]\n";
      return 2;
    }
  }
  dir /= "kobrethun-download-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);

  const std::uint64_t size = size_mib * MIB;
  // The server lives in a child process: the engine's figures are then the download's alone,
  // and both clients meet the same server from outside.
  int port_pipe[2];
  int stop_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) {
    std::perror("pipe");
    return 1;
  }
  const pid_t server_pid = ::fork();
  if (server_pid == 0) {
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    TestHttpServer server(https ? TestHttpServer::Scheme::Https : TestHttpServer::Scheme::Http);
    server.serve("/blob", Body::pattern(size), {.chunk_size = 256 * 1024});
    server.serve("/small", Body::pattern(16 * MIB), {.chunk_size = 256 * 1024});
    server.serve("/tiny", Body::pattern(4096));
    // The redirect chain keeps its connections open, or no client could reuse one.
    TestHttpServer chain(TestHttpServer::Scheme::Https, 0, TestHttpServer::Connections::KeptOpen);
    serve_redirect_chain(chain);
    const std::uint16_t ports[2] = {server.port(), chain.port()};
    if (::write(port_pipe[1], ports, sizeof ports) != sizeof ports) {
      ::_exit(1);
    }
    char byte = 0;
    while (::read(stop_pipe[0], &byte, 1) > 0) {
    }
    chain.stop();
    server.stop();
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  std::uint16_t ports[2] = {};
  if (server_pid < 0 || ::read(port_pipe[0], ports, sizeof ports) != sizeof ports) {
    std::cerr << "the test server did not start\n";
    return 1;
  }
  const std::string base =
      std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(ports[0]);
  kobrethun::EngineConfig config;
  if (https) {
    config.extra_ca_pem = kobrethun::testing::test_ca_pem();
  }

  // Memory must not grow with the body: compare the peak of a small download with the big one.
  const EngineRun small = run_engine(base + "/small", dir / "engine.bin", 16 * MIB, config);

  std::vector<double> engine_rates;
  std::vector<double> curl_rates;
  std::optional<long> peak_kib;
  for (int run = 0; run < runs; ++run) {
    // Who goes first alternates, so neither side always meets the other's page-cache wake.
    EngineRun engine;
    double curl = 0;
    if (run % 2 == 0) {
      engine = run_engine(base + "/blob", dir / "engine.bin", size, config);
      curl = run_curl(base + "/blob", dir / "curl.bin", size, https);
    } else {
      curl = run_curl(base + "/blob", dir / "curl.bin", size, https);
      engine = run_engine(base + "/blob", dir / "engine.bin", size, config);
    }
    const double engine_mibs = static_cast<double>(size_mib) / engine.seconds;
    const double curl_mibs = static_cast<double>(size_mib) / curl;
    std::printf("run %d: download_to_file %.1f MiB/s, curl %.1f MiB/s\n", run + 1, engine_mibs,
                curl_mibs);
    engine_rates.push_back(engine_mibs);
    curl_rates.push_back(curl_mibs);
    if (engine.peak_kib) {
      peak_kib = std::max(peak_kib.value_or(0), *engine.peak_kib);
    }
  }
  if (https) {
    time_requests("", base + "/tiny", "", dir, 4096, requests, config);
    time_requests(" behind 5 redirects", "https://127.0.0.1:" + std::to_string(ports[1]) + "/r1",
                  "-L", dir, 4096, requests, config);
  }
  fs::remove_all(dir);
  ::close(stop_pipe[1]);
  ::waitpid(server_pid, nullptr, 0);

  // Runs alternate, so load from elsewhere on the machine hits both sides alike.
  const double engine_median = median_of(engine_rates);
  const double curl_median = median_of(curl_rates);
  const double engine_best = std::ranges::max(engine_rates);
  const double curl_best = std::ranges::max(curl_rates);
  std::printf("body: %llu MiB over loopback %s, %d runs each\n",
              static_cast<unsigned long long>(size_mib), https ? "HTTPS" : "HTTP", runs);
  std::printf("download_to_file: median %.1f MiB/s, best %.1f MiB/s\n", engine_median, engine_best);
  std::printf("curl:             median %.1f MiB/s, best %.1f MiB/s\n", curl_median, curl_best);
  std::printf("ratio:            median %.3f, best %.3f (target >= 0.95)\n",
              engine_median / curl_median, engine_best / curl_best);
  if (peak_kib && small.peak_kib) {
    std::printf(
        "peak RSS of the downloading process: %.1f MiB "
        "for %llu MiB, %.1f MiB for 16 MiB (target < 32 MiB)\n",
        static_cast<double>(*peak_kib) / 1024.0, static_cast<unsigned long long>(size_mib),
        static_cast<double>(*small.peak_kib) / 1024.0);
  } else {
    std::printf("peak RSS: unavailable (cannot reset /proc/self/clear_refs)\n");
  }
  return 0;
}
