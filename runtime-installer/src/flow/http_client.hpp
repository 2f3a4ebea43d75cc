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

// One libcurl easy handle for one request: the engine's common settings, the configured extra
// trust (the thread's shared store when there is one), and an error buffer that holds libcurl's own
// text for the last failure.
class HttpClient {
 public:
  // The error is the text for "the HTTP client cannot start: {}".
  static std::expected<HttpClient, std::string> create(const EngineConfig& config);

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

// Follows the header blocks of one request (redirects and interim answers each bring a new
// block) and remembers what the transfer needs from the last one.
class HeaderTracker {
 public:
  void attach_callbacks(CURL* curl);

  // True once the final answer's header block is complete: the status is known and the body,
  // if any, comes next. A redirect that libcurl follows does not count.
  bool final_headers_complete() const { return complete_ && !interim_; }
  long status() const { return status_; }
  // The first Content-Length value of the block, surrounding blanks removed.
  const std::optional<std::string>& content_length() const { return content_length_; }
  // The block names a chunked transfer coding, which frames the body instead of the length.
  bool chunked() const { return chunked_; }

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  void take_line(std::string_view line);

  CURL* curl_ = nullptr;
  bool complete_ = false;
  bool interim_ = false;
  bool has_location_ = false;
  long status_ = 0;
  std::optional<std::string> content_length_;
  bool chunked_ = false;
};

}  // namespace kobrethun::http
