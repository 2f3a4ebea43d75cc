// A whole fresh install over loopback against the simulated Windows host: a 100 MiB image from
// an HTTPS feed, a bundle with a 256 MiB tarball from an HTTP mirror, the product's own polling.
// Prints the wall time, how it splits between the phases the progress events mark (and the end of
// the install's tar run), the parts spent hashing and in tar (each measured again on its own), and
// the peak resident memory.
//
//   bench-install [image MiB] [tarball MiB]      (defaults 100 and 256)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime_installer/flow/bundle_extract.hpp"
#include "runtime_installer/flow/install_sequence.hpp"
#include "runtime_installer/setup/sha256.hpp"
#include "runtime_installer/setup/state_paths.hpp"
#include "simhost/bundle_maker.hpp"
#include "simhost/testing/sim_host.hpp"
#include "test_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kobrethun::ProgressEvent;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Incompressible, so the gzip tarball is as large as its content.
void write_random_file(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);
  std::mt19937_64 random(42);
  for (std::uint64_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& word : block)
      word = random();
    const std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, bytes - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
}

struct Mark {
  std::string what;
  Clock::time_point at;
};

double epoch_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// No event comes between extraction and provisioning, so the install runs tar through this
// script in DIR, which writes to DIR/ended when tar ended (epoch seconds). It is named tar, so
// that idle-waits.sh names the install's child as before.
fs::path write_marking_tar(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path script = dir / "tar";
  std::ofstream(script) << "#!/bin/bash\n"
                        << "tar \"$@\"\n"
                        << "status=$?\n"
                        << "LC_NUMERIC=C\n"
                        << "echo \"$EPOCHREALTIME\" >\"${0%/*}/ended\"\n"
                        << "exit $status\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The moment the marking tar in DIR wrote, on the steady clock of the install's start.
std::optional<Clock::time_point> tar_end(const fs::path& dir, Clock::time_point start,
                                         std::chrono::system_clock::time_point wall_start) {
  double seconds = 0;
  if (!(std::ifstream(dir / "ended") >> seconds))
    return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(seconds - epoch_seconds(wall_start)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t image_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const std::uint64_t tarball_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;

  const fs::path scratch =
      fs::temp_directory_path() / ("kobrethun-bench-" + std::to_string(getpid()));
  fs::create_directories(scratch / "programdata");
  fs::create_directories(scratch / "temp");
  setenv("PROGRAMDATA", (scratch / "programdata").c_str(), 1);
  setenv("TMPDIR", (scratch / "temp").c_str(), 1);

  std::cout << "preparing a " << image_mib << " MiB image and a " << tarball_mib
            << " MiB bundle tarball...\n";
  const fs::path image = scratch / "feed" / "resolute-wsl-amd64.wsl";
  write_random_file(image, image_mib << 20);
  const std::string image_digest = kobrethun::sha256_file_hex(image).value();

  kobrethun::simhost::BundleSpec recipe;
  recipe.tree = scratch / "tree";
  if (auto ok = kobrethun::simhost::write_default_tree(recipe.tree); !ok) {
    std::cerr << ok.error() << "\n";
    return 1;
  }
  write_random_file(recipe.tree / "kobrethun-1.3.5" / "payload.bin", tarball_mib << 20);
  const fs::path bundle_files = scratch / "bundle";
  if (auto ok = kobrethun::simhost::make_bundle(recipe, bundle_files); !ok) {
    std::cerr << ok.error() << "\n";
    return 1;
  }

  kobrethun::simhost::SimHost host;
  kobrethun::testing::TestHttpServer feed(kobrethun::testing::TestHttpServer::Scheme::Https);
  kobrethun::testing::TestHttpServer mirror;
  feed.serve("/feed/resolute-wsl-amd64.wsl", kobrethun::testing::Body::file(image));
  feed.serve("/feed/SHA256SUMS",
             kobrethun::testing::Body::bytes(image_digest + " *resolute-wsl-amd64.wsl\n"));
  mirror.serve_directory("/bundle/", bundle_files);

  kobrethun::InstallSettings settings;  // the product's polls and pause
  settings.config.extra_ca_pem = kobrethun::testing::test_ca_pem();
  settings.config.image_feed_base = feed.url("/feed/");
  const fs::path marking_tar = scratch / "marking-tar";
  settings.tar.program = write_marking_tar(marking_tar).string();

  std::vector<Mark> marks;
  const auto sink = [&](const ProgressEvent& e) {
    const auto now = Clock::now();
    std::string what;
    if (const auto* d = e.get_if<ProgressEvent::Download>()) {
      what = !d->total && d->received == 0 ? "open" : "transfer";
    } else if (e.is<ProgressEvent::Importing>()) {
      what = "importing";
    } else if (e.is<ProgressEvent::Verifying>()) {
      what = "verifying";
    } else if (e.is<ProgressEvent::FirstBoot>()) {
      what = "first-boot";
    } else if (e.is<ProgressEvent::ProvisionStep>()) {
      what = "step";
    } else if (e.is<ProgressEvent::Done>()) {
      what = "done";
    } else {
      what = "failed: " + e.get_if<ProgressEvent::Failed>()->message;
    }
    marks.push_back({what, now});
  };

  std::atomic<bool> cancel{false};
  const auto wall_start = std::chrono::system_clock::now();
  const auto start = Clock::now();
  const auto result = kobrethun::run_install(sink, cancel, mirror.url("/bundle/"), settings);
  const auto end = Clock::now();
  const auto wall_end = std::chrono::system_clock::now();
  if (!result) {
    std::cerr << "install failed: " << marks.back().what << "\n";
    return 1;
  }
  const auto extracted = tar_end(marking_tar, start, wall_start);
  if (!extracted) {
    std::cerr << "the install's tar run left no mark in " << marking_tar << "\n";
    return 1;
  }

  // Phase boundaries from the events.
  const auto first = [&](const std::string& what) {
    for (const auto& m : marks)
      if (m.what == what)
        return m.at;
    return end;
  };
  const auto last_before = [&](const std::string& what, Clock::time_point limit) {
    Clock::time_point at = start;
    for (const auto& m : marks)
      if (m.what == what && m.at <= limit)
        at = m.at;
    return at;
  };
  const auto importing = first("importing");
  const auto first_open = first("open");
  const auto verifying = first("verifying");
  const auto first_boot = first("first-boot");
  const auto image_done = last_before("transfer", importing);

  // The same work once more on its own, to attribute the phases.
  const auto hash_start = Clock::now();
  (void)kobrethun::sha256_file_hex(image);
  const double image_hash = seconds_between(hash_start, Clock::now());
  const fs::path tar_dir = scratch / "tar-again";
  const auto tar_start = Clock::now();
  (void)kobrethun::extract_bundle_step(
      kobrethun::temp_work_dir("bundle") / "kobrethun-1.3.5.tar.gz", tar_dir,
      kobrethun::temp_work_dir("bundle"));
  const double tar_alone = seconds_between(tar_start, Clock::now());

  std::printf("fresh install, %llu MiB image, %llu MiB tarball\n",
              static_cast<unsigned long long>(image_mib),
              static_cast<unsigned long long>(tarball_mib));
  std::printf("  wall time                                  %8.2f s\n",
              seconds_between(start, end));
  std::printf("  host probe and distro query (2 wsl calls)  %8.2f s\n",
              seconds_between(start, marks.front().at));
  std::printf("  image download                             %8.2f s\n",
              seconds_between(marks.front().at, image_done));
  std::printf("  image checksum list and hash               %8.2f s  (hash alone %.2f s)\n",
              seconds_between(image_done, importing), image_hash);
  std::printf("  import (1 wsl call)                        %8.2f s\n",
              seconds_between(importing, first_open));
  std::printf("  bundle downloads                           %8.2f s\n",
              seconds_between(first_open, verifying));
  std::printf("  verification (signatures, hashes)          %8.2f s\n",
              seconds_between(verifying, first_boot));
  std::printf("  first boot check and extraction            %8.2f s  (tar alone %.2f s)\n",
              seconds_between(first_boot, *extracted), tar_alone);
  std::printf("  provisioning and setup record              %8.2f s\n",
              seconds_between(*extracted, end));
  std::printf("  wsl.exe waits: woken by its end, at most %lld ms at a time\n",
              static_cast<long long>(kobrethun::WSL_POLL_INTERVAL.count()));
  std::printf("  peak RSS                                   %8ld KiB\n", peak_rss_kib());
  // In strace's -ttt clock, so idle-waits.sh can tell the install's children from the bench's.
  std::printf("  install ran (epoch s)                      %.6f %.6f\n", epoch_seconds(wall_start),
              epoch_seconds(wall_end));

  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
