/*
 * Builds and runs the two local test servers. default_mirror_options takes their ports and URL
 * paths from the product's built-in base URLs, but only when those URLs point at the loopback
 * address. Mirror then serves the bundle directory over HTTP and the feed directory over HTTPS. An
 * optional shared log records one line per request from either server, and an optional endless
 * file is added under the bundle path. Both servers run until the Mirror is destroyed.
 */
#include "simhost/mirror.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <mutex>

#include "runtime_installer/build_config.hpp"

namespace kobrethun::simhost {

std::optional<LoopbackEndpoint> loopback_endpoint(std::string_view url, std::string_view scheme) {
  const std::string lead = std::string(scheme) + "://";
  if (!url.starts_with(lead))
    return std::nullopt;
  url.remove_prefix(lead.size());
  // Both accepted host prefixes are 10 characters long, hence the same removal.
  if (url.starts_with("127.0.0.1:"))
    url.remove_prefix(10);
  else if (url.starts_with("localhost:"))
    url.remove_prefix(10);
  else
    return std::nullopt;
  const auto slash = url.find('/');
  if (slash == std::string_view::npos || !url.ends_with('/'))
    return std::nullopt;
  const std::string_view digits = url.substr(0, slash);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535)
    return std::nullopt;
  // The path keeps its leading and trailing slash, so a file name can be appended to it directly.
  return LoopbackEndpoint{static_cast<std::uint16_t>(port), std::string(url.substr(slash))};
}

// A base URL that is not a loopback endpoint of the right scheme leaves that server's port and
// path at the MirrorOptions defaults.
MirrorOptions default_mirror_options() {
  MirrorOptions options;
  if (auto bundle = loopback_endpoint(build_config::DEFAULT_BASE_URL, "http"))
    options.bundle = *bundle;
  if (auto feed = loopback_endpoint(build_config::UBUNTU_IMAGE_BASE, "https"))
    options.feed = *feed;
  return options;
}

// Both servers' request callbacks share one Log through a shared_ptr. The mutex keeps their lines
// from interleaving, and each line is flushed so the file is current while the mirror runs.
struct Mirror::Log {
  std::mutex mutex;
  std::ofstream out;

  void write(std::string_view scheme, const testing::RecordedRequest& request) {
    std::lock_guard lock(mutex);
    out << scheme << '\t' << request.method << '\t' << request.path << '\t'
        << request.header("Range").value_or("-") << '\n'
        << std::flush;
  }
};

namespace {

// Only the per-chunk delay differs from a default Behaviour; the constructor and
// set_bundle_chunk_delay both build it here, so the two agree.
testing::Behaviour bundle_behaviour(std::chrono::milliseconds delay) {
  testing::Behaviour behaviour;
  behaviour.chunk_delay = delay;
  return behaviour;
}

}  // namespace

Mirror::Mirror(MirrorOptions options) : options_(std::move(options)) {
  using testing::TestHttpServer;
  // Repeats the command-line check for callers that fill MirrorOptions directly.
  if (options_.endless_file.find('/') != std::string::npos)
    throw std::runtime_error("mirror: not a file name: " + options_.endless_file);
  if (!options_.log.empty()) {
    log_ = std::make_shared<Log>();
    // Opened in append mode, so lines from earlier runs are kept.
    log_->out.open(options_.log, std::ios::app);
    if (!log_->out)
      throw std::runtime_error("mirror: cannot write the log " + options_.log.string());
  }
  bundle_ = std::make_unique<TestHttpServer>(TestHttpServer::Scheme::Http, options_.bundle.port);
  feed_ = std::make_unique<TestHttpServer>(TestHttpServer::Scheme::Https, options_.feed.port);
  if (log_) {
    bundle_->on_request([log = log_](const auto& request) { log->write("http", request); });
    feed_->on_request([log = log_](const auto& request) { log->write("https", request); });
  }
  bundle_->serve_directory(options_.bundle.path, options_.bundle_dir,
                           bundle_behaviour(options_.bundle_chunk_delay));
  if (!options_.endless_file.empty()) {
    testing::Behaviour endless;
    endless.length = testing::LengthMode::Omit;
    endless.ranges = testing::RangeMode::Ignore;
    // The endless entry sits at the bundle path plus the name, e.g. "/bundle/" + "big.bin". Its
    // body has the largest 64-bit length, sends no length and ignores Range requests.
    bundle_->serve(options_.bundle.path + options_.endless_file,
                   testing::Body::pattern(std::numeric_limits<std::uint64_t>::max()), endless);
  }
  feed_->serve_directory(options_.feed.path, options_.feed_dir);
}

Mirror::~Mirror() {
  bundle_->stop();
  feed_->stop();
}

// Keeps options_ in step with the behaviour the bundle server applies to the bundle directory
// path.
void Mirror::set_bundle_chunk_delay(std::chrono::milliseconds delay) {
  options_.bundle_chunk_delay = delay;
  bundle_->set_behaviour(options_.bundle.path, bundle_behaviour(delay));
}

}  // namespace kobrethun::simhost
