#pragma once

#include "flow/download_file.hpp"
#include "http/header_tracker.hpp"
#include "http/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kobrethun {

// One request of a download call: frames the final answer's body, runs the wait for it, and
// hands the body to the file side. The callbacks cannot return an engine error, so they park it
// in `outcome_` and abort the transfer.
class Transfer {
 public:
  Transfer(http::HttpClient& client, DownloadFile& file, const std::atomic<bool>& cancel)
      : client_(client), file_(file), cancel_(cancel) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs the request until libcurl ends it or the wait does; `started` is the call's start.
  CURLcode run(std::chrono::steady_clock::time_point started);
  // Whether the answer sends the request elsewhere; its body is never kept.
  bool redirected() const { return headers_.redirected(); }
  const std::vector<std::string>& redirect_locations() const {
    return headers_.redirect_locations();
  }
  // Turns how the request ended into the call's result.
  EngineResult<std::uint64_t> finish(CURLcode code, const std::string& client_text);

 private:
  enum class Stage {
    AwaitingAnswer,  // no final header block yet; a redirect's is none
    ReadingBody,     // a 200 or 206 answer whose body has not fully arrived
    Done,            // an answer whose body is never read, or a body that has fully arrived
  };
  Stage stage() const;
  std::optional<std::uint64_t> framed_length() const;
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  bool start_body();

  http::HttpClient& client_;
  DownloadFile& file_;
  const std::atomic<bool>& cancel_;

  http::HeaderTracker headers_;
  std::uint64_t body_bytes_ = 0;  // of this answer, as they came off the wire
  bool started_ = false;
  bool cancelled_before_answer_ = false;
  std::optional<EngineResult<std::uint64_t>> outcome_;
};

}  // namespace kobrethun
