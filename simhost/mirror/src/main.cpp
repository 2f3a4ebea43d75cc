// kobrethun-mirror: serves a bundle directory and an image-feed directory on 127.0.0.1 until it
// receives SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "simhost/mirror.hpp"

namespace {

constexpr std::string_view USAGE =
    "usage: kobrethun-mirror --bundle DIR --feed DIR [--http-port N] [--https-port N]\n"
    "                        [--slow-ms N] [--endless NAME] [--log FILE]\n"
    "  --bundle     the five bundle files, served over HTTP\n"
    "  --feed       the Ubuntu image and its SHA256SUMS, served over HTTPS (test CA)\n"
    "  --slow-ms    pause before each 64 KiB of a bundle file\n"
    "  --endless    serve the bundle file NAME as an endless body without a length\n"
    "  --log        append one line per request: scheme, method, path, Range\n";

bool parse_number(std::string_view text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos ||
      text.size() > 9)
    return false;
  out = std::stoul(std::string(text));
  return out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kobrethun::simhost;
  MirrorOptions options = default_mirror_options();
  const auto usage = [] {
    std::cerr << USAGE;
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc)
      return usage();
    const std::string_view value = argv[++i];
    unsigned long number = 0;
    if (arg == "--bundle") {
      options.bundle_dir = value;
    } else if (arg == "--feed") {
      options.feed_dir = value;
    } else if (arg == "--endless" && !value.empty() && value.find('/') == std::string_view::npos) {
      options.endless_file = value;
    } else if (arg == "--log") {
      options.log = value;
    } else if (arg == "--http-port" && parse_number(value, 65535, number) && number > 0) {
      options.bundle.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--https-port" && parse_number(value, 65535, number) && number > 0) {
      options.feed.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--slow-ms" && parse_number(value, 60000, number)) {
      options.bundle_chunk_delay = std::chrono::milliseconds(number);
    } else {
      return usage();
    }
  }
  if (options.bundle_dir.empty() || options.feed_dir.empty())
    return usage();

  // Block the stop signals before the serving threads start so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    Mirror mirror(options);
    std::cout << "mirror: bundle at " << mirror.bundle_server().url(options.bundle.path)
              << ", image feed at " << mirror.feed_server().url(options.feed.path) << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
  } catch (const std::exception& e) {
    std::cerr << "kobrethun-mirror: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
