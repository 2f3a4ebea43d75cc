#pragma once

#include "runtime_installer/engine_config.hpp"
#include "runtime_installer/flow/trust_scope.hpp"

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kobrethun::http {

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

// One libcurl easy handle for one request: the engine's common settings, the configured extra
// trust, and an error buffer that holds libcurl's own text for the last failure.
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

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);

  struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  std::unique_ptr<State> state_;  // error buffer and certificates stay put while curl holds them
  std::unique_ptr<CURL, CurlCleanup> handle_;
};

// libcurl's own limit when it follows redirects, and the engine's when it follows them itself.
inline constexpr long MAX_REDIRECTS = 10;

// Where a redirect from `from` with this Location value leads, resolved as libcurl resolves it
// when it follows one; the error is libcurl's text.
std::expected<std::string, std::string> redirect_target(const std::string& from,
                                                        const std::string& location);

// Follows the header blocks of one request (redirects and interim answers each bring a new
// block) and remembers what the transfer needs from the last one.
class HeaderTracker {
 public:
  void attach_callbacks(CURL* curl);
  // For a caller that follows redirects itself: the transfer ends as soon as a redirect's header
  // block is complete, whatever body the server means to send with it.
  void stop_at_redirects() { stop_at_redirects_ = true; }

  // True once the final answer's header block is complete: the status is known and the body,
  // if any, comes next. A redirect does not count.
  bool final_headers_complete() const { return block_.complete && !block_.interim; }
  // The Location of a redirect whose header block is complete.
  std::optional<std::string> redirect_location() const;
  long status() const { return block_.status; }
  // The block's Content-Length value, surrounding blanks removed; absent also when the block
  // repeats it with another value or folds it over more lines, so no order of the lines decides.
  std::optional<std::string> content_length() const;
  // The block names a chunked transfer coding, which frames the body instead of the length.
  bool chunked() const { return block_.chunked; }

 private:
  struct Block {
    bool complete = false;
    bool interim = false;
    long status = 0;
    std::optional<std::string> location;
    std::optional<std::string> content_length;
    bool length_invalid = false;
    bool last_was_length = false;
    bool chunked = false;

    // libcurl follows any 3xx answer that names a place to go.
    bool is_redirect() const { return status >= 300 && status < 400 && location; }
  };

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  // False when the transfer is to stop here.
  bool take_line(std::string_view line);
  void take_field(std::string_view name, std::string_view value);

  CURL* curl_ = nullptr;
  bool stop_at_redirects_ = false;
  Block block_;
};

}  // namespace kobrethun::http
