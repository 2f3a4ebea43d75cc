#include "test_http_server.hpp"
#include "test_http_body.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kobrethun::testing {

namespace fs = std::filesystem;

namespace {

// Reads one request's body bytes at any offset, whatever the source.

struct Route {
  Body body;
  Behaviour behaviour;
};

struct DirectoryRoute {
  std::string prefix;
  fs::path dir;
  Behaviour behaviour;
};

const fs::path& tls_dir() {
  static const fs::path dir = KOBRETHUN_TEST_TLS_DIR;
  return dir;
}

}  // namespace

// Shared by the public methods and the request threads; mutex guards routes, directories,
// requests, peers and observer.
struct TestHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Set by stop so a body still streaming ends at its next chunk instead of holding up shutdown.
  std::atomic<bool> stopping{false};
  // Set when listen_after_bind returns, so the constructor stops waiting even if the loop never
  // reported running.
  std::atomic<bool> listen_ended{false};

  mutable std::mutex mutex;
  std::map<std::string, Route> routes;
  std::vector<DirectoryRoute> directories;
  std::vector<RecordedRequest> requests;
  std::set<std::string> peers;  // "address:port" of each connection
  std::function<void(const RecordedRequest&)> observer;

  void handle(const httplib::Request& req, httplib::Response& res);
  void answer(const httplib::Request& req, httplib::Response& res, std::unique_ptr<Reader> reader,
              const Behaviour& behaviour);
  void send(httplib::Response& res, std::shared_ptr<Reader> reader, std::uint64_t start,
            std::uint64_t length, const Behaviour& behaviour);
};

// Records the request, picks an exact route or else the first matching directory prefix, opens the
// body and hands it to answer.
void TestHttpServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record{req.method, req.path, {}};
  const std::string peer = req.remote_addr + ":" + std::to_string(req.remote_port);
  for (const auto& [name, value] : req.headers) {
    // httplib files the peer's addresses among the headers; no client sent them.
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
        name != "LOCAL_PORT") {
      record.headers.emplace(name, value);
    }
  }

  std::optional<Body> body;
  Behaviour behaviour;
  {
    // The observer runs while the lock is held, so it must not call this server's locking methods.
    std::lock_guard lock(mutex);
    if (observer) {
      observer(record);
    }
    requests.push_back(std::move(record));
    peers.insert(peer);
    if (const auto it = routes.find(req.path); it != routes.end()) {
      body = it->second.body;
      behaviour = it->second.behaviour;
    } else {
      // Directories are kept sorted longest prefix first, so the first match is the most specific.
      for (const auto& dir : directories) {
        if (!req.path.starts_with(dir.prefix)) {
          continue;
        }
        behaviour = dir.behaviour;
        const std::string name = req.path.substr(dir.prefix.size());
        // Only a single path component is served; an empty name, "." , ".." or a deeper path gets
        // no body and so a 404 unless the behaviour sets a status.
        if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos) {
          body = Body::file(dir.dir / name);
        }
        break;
      }
    }
  }

  std::unique_ptr<Reader> reader = body ? open_reader(*body, behaviour.chunk_size) : nullptr;
  // A set status or redirect is answered without a body, so only an unset one turns a missing body
  // into 404.
  if (!reader && !behaviour.status && !behaviour.redirect_to) {
    behaviour.status = 404;
  }
  answer(req, res, std::move(reader), behaviour);
}

// A status or redirect overrides the body; otherwise the range mode decides between 200, 206 and
// 416.
void TestHttpServer::Impl::answer(const httplib::Request& req, httplib::Response& res,
                                  std::unique_ptr<Reader> reader, const Behaviour& behaviour) {
  if (behaviour.redirect_to) {
    res.set_header("Location", *behaviour.redirect_to);
  }
  // The body is a short line such as "HTTP 302", and a redirect with no status uses 302.
  if (behaviour.status || behaviour.redirect_to) {
    res.status = behaviour.status.value_or(302);
    std::shared_ptr<Reader> text =
        open_reader(Body::bytes("HTTP " + std::to_string(res.status) + "\n"), 0);
    const auto length = text->size();
    send(res, std::move(text), 0, length, behaviour);
    return;
  }
  const std::uint64_t size = reader->size();
  std::uint64_t start = 0;
  std::uint64_t end = size;
  res.status = 200;
  // Unsatisfiable answers 416 to every request; modes other than Honour and Misplaced send the
  // whole body with 200 whatever Range asked.
  bool unsatisfiable = behaviour.ranges == RangeMode::Unsatisfiable;
  const bool answers_ranges =
      behaviour.ranges == RangeMode::Honour || behaviour.ranges == RangeMode::Misplaced;
  if (answers_ranges && req.ranges.size() == 1) {
    const auto [first, last] = req.ranges.front();
    // For size 1000, "bytes=-100" gives start 900 and end 1000, sent as "bytes 900-999/1000"; an
    // empty body cannot satisfy a suffix.
    if (first < 0) {  // suffix: the last `last` bytes
      start = size - std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size);
      unsatisfiable = size == 0;
    } else {
      start = static_cast<std::uint64_t>(first);
      // A negative last means an open range, so end stays at size; "bytes=100-199" on 1000 bytes
      // gives start 100, end 200.
      if (last >= 0) {
        end = std::min<std::uint64_t>(static_cast<std::uint64_t>(last) + 1, size);
      }
      unsatisfiable = start >= size;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                        std::to_string(end - 1) + "/" + std::to_string(size));
  }
  if (unsatisfiable) {
    res.status = 416;
    res.headers.erase("Content-Range");
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    res.set_header("Content-Length", "0");
    return;
  }
  // Misplaced announces the requested range but sends bytes counted from the start of the body.
  const std::uint64_t sent_from = behaviour.ranges == RangeMode::Misplaced ? 0 : start;
  send(res, std::move(reader), sent_from, end - start, behaviour);
}

void TestHttpServer::Impl::send(httplib::Response& res, std::shared_ptr<Reader> reader,
                                std::uint64_t start, std::uint64_t length,
                                const Behaviour& behaviour) {
  switch (behaviour.length) {
    case LengthMode::Exact:
      res.set_header("Content-Length", std::to_string(length));
      break;
    case LengthMode::Custom:
      res.set_header("Content-Length", behaviour.custom_length);
      break;
    case LengthMode::Omit:
      break;
  }
  // cut_after caps what is sent: length 1000 with cut_after 600 sends 600 bytes and then drops the
  // connection.
  const std::uint64_t limit = std::min(length, behaviour.cut_after.value_or(length));
  // Without a length of its own, httplib neither frames nor slices the body: the headers above
  // and the bytes below are exactly what goes out.
  res.set_content_provider(
      "application/octet-stream",
      [this, reader, start, length, limit, behaviour](std::size_t offset, httplib::DataSink& sink) {
        // Reaching limit ends the body normally only when nothing was cut off.
        if (offset >= limit) {
          if (limit < length) {
            return false;  // cut: httplib closes the connection
          }
          sink.done();
          return true;
        }
        if (behaviour.chunk_delay.count() > 0) {
          std::this_thread::sleep_for(behaviour.chunk_delay);
        }
        // Checked after the delay so that stop is seen even during a long chunk_delay.
        if (stopping.load()) {
          return false;
        }
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(behaviour.chunk_size, limit - offset));
        const std::string_view data = reader->read(start + offset, want);
        // An empty read, such as a file that shrank, ends the response the same way a failed write
        // does.
        return !data.empty() && sink.write(data.data(), data.size());
      });
}

// Throws if the TLS files cannot be loaded or the port cannot be bound.
TestHttpServer::TestHttpServer(Scheme scheme, std::uint16_t port, Connections connections)
    : impl_(std::make_unique<Impl>()), scheme_(scheme) {
  if (scheme == Scheme::Https) {
    const std::string cert = (tls_dir() / "server.pem").string();
    const std::string key = (tls_dir() / "server.key").string();
    impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& server = *impl_->server;
  if (!server.is_valid()) {
    throw std::runtime_error("test server: cannot load the TLS certificate from " +
                             tls_dir().string());
  }
  // One answer per connection: an answer without Content-Length then ends where it should.
  server.set_keep_alive_max_count(connections == Connections::KeptOpen ? 1000 : 1);
  server.set_tcp_nodelay(true);
  // Every GET path goes to handle; the lambda holds the raw Impl pointer, which lives as long as
  // the server.
  server.Get(".*", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  });
  if (port != 0) {
    // httplib's default SO_REUSEPORT would let a second server share a fixed port unnoticed.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
  }
  // Port 0 asks the system for a free port; a fixed port that cannot be bound gives -1.
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1" +
                             (port == 0 ? std::string() : ":" + std::to_string(port)));
  }
  port_ = static_cast<std::uint16_t>(bound);
  // The accept loop runs on its own thread; listen_ended is set when it returns for any reason.
  impl_->thread = std::thread([&server, impl = impl_.get()] {
    server.listen_after_bind();
    impl->listen_ended = true;
  });
  // A stop() that comes before the accept loop runs would be lost and the join would hang.
  while (!server.is_running() && !impl_->listen_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestHttpServer::~TestHttpServer() {
  stop();
}

// A second call finds the thread already joined and returns, so the destructor can call it again
// after a test did.
void TestHttpServer::stop() {
  if (!impl_->thread.joinable()) {
    return;
  }
  impl_->stopping = true;
  impl_->server->stop();
  impl_->thread.join();
}

std::string TestHttpServer::base_url() const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + "/";
}

// Drops the base URL's trailing slash, so `path` should start with "/": url("/feed/") gives
// ".../feed/".
std::string TestHttpServer::url(std::string_view path) const {
  std::string base = base_url();
  base.pop_back();
  return base + std::string(path);
}

// Registering the same path again replaces its body and behaviour.
void TestHttpServer::serve(const std::string& path, Body body, Behaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(path, Route{std::move(body), std::move(behaviour)});
}

void TestHttpServer::serve_directory(const std::string& prefix, fs::path dir, Behaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  impl_->directories.push_back(DirectoryRoute{prefix, std::move(dir), std::move(behaviour)});
  // The longest prefix wins.
  std::ranges::sort(impl_->directories, std::greater<>{},
                    [](const DirectoryRoute& route) { return route.prefix.size(); });
}

// Looks for an exact route first, then a directory with exactly this prefix; throws when neither
// exists.
void TestHttpServer::set_behaviour(const std::string& path_or_prefix, Behaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  if (const auto it = impl_->routes.find(path_or_prefix); it != impl_->routes.end()) {
    it->second.behaviour = std::move(behaviour);
    return;
  }
  for (auto& dir : impl_->directories) {
    if (dir.prefix == path_or_prefix) {
      dir.behaviour = std::move(behaviour);
      return;
    }
  }
  throw std::invalid_argument("test server: nothing is served at " + path_or_prefix);
}

void TestHttpServer::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t TestHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::size_t TestHttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peers.size();
}

// Also forgets the peers, so connection_count starts again from zero.
void TestHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
  impl_->peers.clear();
}

// Read once on first use and cached for the process.
const std::string& test_ca_pem() {
  static const std::string pem = [] {
    std::ifstream in(test_ca_pem_path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return pem;
}

fs::path test_ca_pem_path() {
  return tls_dir() / "test-ca.pem";
}

}  // namespace kobrethun::testing
