#pragma once

#include "runtime_installer/engine_config.hpp"

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kobrethun::http {

class HeaderTracker;
class TrustBinding;

// Where the trust of an HTTPS request comes from.
enum class TrustSource {
  // One OpenSSL store with the system's and the extra CA certificates (the thread's shared one
  // when there is one), handed to each handshake through libcurl's SSL-context callback.
  SharedStore,
  // libcurl's TLS backend itself (Schannel: the Windows store); the extra CA certificates, if any,
  // become the backend's CA bundle.
  Backend,
};

// The shared store is made of OpenSSL objects, so only libcurl on OpenSSL (whose forks report
// themselves as OpenSSL) can take it.
TrustSource trust_source(curl_sslbackend backend);

// The TLS backend this process's libcurl runs on, as libcurl reports it.
curl_sslbackend tls_backend();

// One libcurl easy handle for one request and its redirects: the engine's common settings, the
// configured extra trust, and an error buffer that holds libcurl's own text for the last failure.
class HttpClient {
 public:
  // Trust as this libcurl's TLS backend allows. The error is the text for "the HTTP client cannot
  // start: {}".
  static std::expected<HttpClient, std::string> create(const EngineConfig& config);
  static std::expected<HttpClient, std::string> create(const EngineConfig& config,
                                                        TrustSource trust);

  CURL* handle() const { return handle_.get(); }

  // libcurl's detailed text for code, or its generic text when it left none.
  std::string error_text(CURLcode code) const;

  // Runs the handle's request, whose headers `headers` tracks, on the client's connections, which
  // outlive it: a redirect to the same host then needs no new one. `keep_going` is read after
  // each step and at least every `poll`; false ends the request with CURLE_ABORTED_BY_CALLBACK,
  // as does a redirect's body that keeps the next hop waiting.
  CURLcode perform(
      const HeaderTracker& headers,
      std::chrono::milliseconds poll = std::chrono::milliseconds(100),
      const std::function<bool()>& keep_going = [] { return true; });

  // Points the handle at `url`, the start of a request's redirect chain. False when libcurl
  // refuses it.
  bool set_url(const std::string& url);

  // Points the handle at where this redirect from the current URL with these Location values
  // leads, under the redirect policy; the chain must end by `deadline`. The error is the client's
  // text.
  std::expected<void, std::string> follow_redirect(const std::vector<std::string>& locations,
                                                   std::chrono::steady_clock::time_point deadline);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);

  struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  std::unique_ptr<State> state_;  // error buffer and trust stay put while curl holds them
  std::unique_ptr<CURL, CurlCleanup> handle_;
};

}  // namespace kobrethun::http
