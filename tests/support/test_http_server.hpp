#pragma once

// A loopback HTTP/HTTPS server for tests, started on an ephemeral port of 127.0.0.1. It serves
// bodies from memory, from files or generated on the fly, with scriptable misbehaviour, and keeps
// every request it saw. One request per connection unless it is told to keep connections open.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobrethun::testing {

// What a path serves.
class Body {
 public:
  static Body bytes(std::string content);
  // Read at each request, so a test may change the file between requests.
  static Body file(std::filesystem::path path);
  // `size` bytes of pattern_byte(0), pattern_byte(1), ... made on the fly: large bodies cost no
  // memory.
  static Body pattern(std::uint64_t size);

  struct Source;
  std::shared_ptr<const Source> source;
};

// Byte i of Body::pattern. Its period, 251, is prime so a body resumed at the wrong offset
// shows.
inline char pattern_byte(std::uint64_t i) {
  return static_cast<char>(i % 251);
}
std::string pattern_bytes(std::uint64_t offset, std::size_t count);

enum class RangeMode {
  Honour,         // "bytes=N-" / "bytes=N-M": 206 with Content-Range, or 416 past the end
  Ignore,         // always 200 with the whole body
  Unsatisfiable,  // always 416, range or not
  Misplaced,      // 206 for "bytes=N-" as Honour says, but the body starts at byte 0
};

enum class LengthMode {
  Exact,   // Content-Length of what the answer carries (before any cut)
  Omit,    // no Content-Length: the body ends when the connection closes
  Custom,  // Behaviour::custom_length sent verbatim; the body is the same as for Exact
};

struct Behaviour {
  // Answer with this status and a short text body instead of serving the content.
  std::optional<int> status{};
  // Answer with a redirect here (status 302 unless `status` says otherwise).
  std::optional<std::string> redirect_to{};
  RangeMode ranges = RangeMode::Honour;
  LengthMode length = LengthMode::Exact;
  std::string custom_length{};
  // Close the connection after this many body bytes, whatever the headers promised.
  std::optional<std::uint64_t> cut_after{};
  // Bytes per write, and a pause before each write (a slow server).
  std::size_t chunk_size = 65536;
  std::chrono::microseconds chunk_delay{0};
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent

  // The first value of the header, the name compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

class TestHttpServer {
 public:
  enum class Scheme { Http, Https };
  enum class Connections {
    OnePerAnswer,  // each answer ends by closing its connection
    KeptOpen,      // as a keep-alive server does; only answers with a length fit this
  };

  // Listens before it returns, on `port` or else an ephemeral one; HTTPS uses a certificate for
  // 127.0.0.1 and localhost signed by the test CA (test_ca_pem).
  explicit TestHttpServer(Scheme scheme = Scheme::Http, std::uint16_t port = 0,
                          Connections connections = Connections::OnePerAnswer);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/" or "https://127.0.0.1:PORT/".
  std::string base_url() const;
  // base_url() without its '/', followed by path (which begins with '/').
  std::string url(std::string_view path) const;

  // Serves body at an exact path such as "/b/SHA256SUMS".
  void serve(const std::string& path, Body body, Behaviour behaviour = {});
  // Serves every regular file directly inside dir below prefix ("/bundle/" gives
  // "/bundle/<name>"); names with '/' or "..", and missing files, get 404.
  void serve_directory(const std::string& prefix, std::filesystem::path dir,
                       Behaviour behaviour = {});
  // Changes how an exact path or a directory prefix answers from the next request on.
  void set_behaviour(const std::string& path_or_prefix, Behaviour behaviour);

  // Called on the serving thread with each request before it is answered.
  void on_request(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The connections that brought the requests since the last clear_requests.
  std::size_t connection_count() const;
  void clear_requests();

  // Stops accepting and waits for the answers under way; the destructor does it too.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Scheme scheme_;
  std::uint16_t port_ = 0;
};

// The test CA that signed the HTTPS server's certificate, as PEM; give it to the client under
// test as its extra trust.
const std::string& test_ca_pem();
std::filesystem::path test_ca_pem_path();

}  // namespace kobrethun::testing
