#pragma once

// The loopback mirror: the runtime bundle over HTTP and the Ubuntu image feed over HTTPS (a
// certificate of the test CA), both on 127.0.0.1, with an optional request log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "test_http_server.hpp"

namespace kobrethun::simhost {

struct LoopbackEndpoint {
  std::uint16_t port = 0;
  std::string path;  // begins and ends with '/'

  friend bool operator==(const LoopbackEndpoint&, const LoopbackEndpoint&) = default;
};

// Port and path of "SCHEME://127.0.0.1:PORT/PATH/" (or localhost); nullopt for any other URL,
// so a production build never points the mirror at a real host's path by accident.
std::optional<LoopbackEndpoint> loopback_endpoint(std::string_view url, std::string_view scheme);

struct MirrorOptions {
  std::filesystem::path bundle_dir;
  std::filesystem::path feed_dir;
  LoopbackEndpoint bundle{18480, "/install/windows/runtime/1.3.5/"};
  LoopbackEndpoint feed{18481, "/ubuntu-wsl/resolute/daily-live/current/"};
  // Pause before each 64 KiB of a bundle file: slow enough to cancel a download midway.
  std::chrono::milliseconds bundle_chunk_delay{0};
  // A bundle file served as an endless body without a length, at full speed and from its first
  // byte whatever the range: progress as fast as the loopback carries it, until the client stops.
  std::string endless_file;
  // One line per request: scheme, method, path and Range header ("-" without one), tab-separated.
  std::filesystem::path log;
};

// The endpoints this build compiles in when they are loopback ones, else the fixed ones above.
MirrorOptions default_mirror_options();

class Mirror {
 public:
  // Throws std::runtime_error when a port is taken.
  explicit Mirror(MirrorOptions options);
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  void set_bundle_chunk_delay(std::chrono::milliseconds delay);
  testing::TestHttpServer& bundle_server() { return *bundle_; }
  testing::TestHttpServer& feed_server() { return *feed_; }
  const MirrorOptions& options() const { return options_; }

 private:
  struct Log;
  MirrorOptions options_;
  std::shared_ptr<Log> log_;
  std::unique_ptr<testing::TestHttpServer> bundle_;
  std::unique_ptr<testing::TestHttpServer> feed_;
};

}  // namespace kobrethun::simhost
