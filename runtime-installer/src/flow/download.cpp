#include "runtime_installer/flow/download.hpp"

#include "flow/http_client.hpp"
#include "setup/page_buffer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

namespace kobrethun {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > U64_MAX - a ? U64_MAX : a + b;
}

EngineError download_error(std::string detail) {
  return EngineError::Download{std::move(detail)};
}

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// One transfer's state, shared with libcurl's callbacks. The callbacks cannot return an engine
// error, so they park it in `outcome` and abort the transfer.
class Transfer {
 public:
  Transfer(CURL* curl, const fs::path& path, const ProgressSink& sink,
           const std::atomic<bool>& cancel, std::uint64_t existing)
      : curl_(curl), path_(path), sink_(sink), cancel_(cancel), existing_(existing) {}

  // Hooks the header tracker and the body writer onto the request.
  void attach_callbacks() {
    headers_.attach_callbacks(curl_);
    headers_.stop_at_redirects();
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  }

  // Turns how libcurl ended into the call's result.
  EngineResult<std::uint64_t> finish(CURLcode code, const std::string& client_text) {
    if (outcome_) {
      return *outcome_;
    }
    if (cancelled_before_answer_) {
      return std::unexpected(EngineError::Cancelled{});
    }
    std::optional<std::uint64_t> missing;
    if (body_complete()) {
      code = CURLE_OK;  // the transfer was ended here, on the body's last byte
    } else if (code == CURLE_OK && headers_.final_headers_complete()) {
      if (const auto length = framed_length(); length && body_bytes_ < *length) {
        missing = *length - body_bytes_;
      }
    }
    if (!started_) {
      if (code != CURLE_OK && !headers_.final_headers_complete()) {
        return std::unexpected(download_error("the HTTPS request failed: " + client_text));
      }
      if (!start_body()) {
        return *outcome_;
      }
    }
    // The bytes that arrived before the end or the failure form the last read.
    if (fill_ > 0 && !take_buffered_read()) {
      return *outcome_;
    }
    // The read that meets the end of the body, or the failure, comes after one more flag read.
    if (cancel_requested(cancel_)) {
      return std::unexpected(EngineError::Cancelled{});
    }
    if (code != CURLE_OK) {
      return std::unexpected(download_error("the download transfer failed: " + client_text));
    }
    if (missing) {
      return std::unexpected(download_error("the download transfer failed: transfer closed with " +
                                            std::to_string(*missing) + " bytes remaining to read"));
    }
    // A close that fails may have lost the last bytes; that is no success.
    if (std::fclose(file_.release()) != 0) {
      return std::unexpected(download_error("the download file cannot be written"));
    }
    send_event();
    return received_;
  }

  // The answer is in and nothing more of it is needed: an answer whose body is never read, or a
  // body whose framed length has fully arrived.
  bool body_complete() const {
    if (!headers_.final_headers_complete()) {
      return false;
    }
    if (headers_.status() != 200 && headers_.status() != 206) {
      return true;
    }
    const auto length = framed_length();
    return length && body_bytes_ >= *length;
  }

  // The cancel flag matters from the moment a body is due until the call ends.
  bool body_due() const {
    return headers_.final_headers_complete() &&
           (headers_.status() == 200 || headers_.status() == 206);
  }

  bool answered() const { return headers_.final_headers_complete(); }
  // Where the answer sends the request instead; its body is never read.
  std::optional<std::string> redirect_location() const { return headers_.redirect_location(); }
  // A server that never answers must not hold a cancel: the call ends with no file opened.
  void cancel_before_answer() { cancelled_before_answer_ = true; }

 private:
  // libcurl is told to ignore Content-Length, because it fails or cuts the body on odd values;
  // a strict length frames the final answer's body here instead, so keep-alive servers still end
  // on time. The engine follows redirects itself, since libcurl would wait for their bodies'
  // ends on a connection the server keeps open.
  std::optional<std::uint64_t> framed_length() const {
    if (headers_.chunked() || !headers_.content_length()) {
      return std::nullopt;
    }
    const auto length = parse_content_length(*headers_.content_length());
    // A length past what libcurl can count is read to the connection's end, as libcurl does.
    if (!length || *length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
      return std::nullopt;
    }
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    if (const auto length = transfer->framed_length()) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *length - transfer->body_bytes_));
    }
    transfer->body_bytes_ += n;
    if (!transfer->take(data, n)) {
      return CURL_WRITEFUNC_ERROR;
    }
    // Bytes past the framed length are no part of the body; stopping ends the transfer.
    return transfer->body_complete() ? CURL_WRITEFUNC_ERROR : size * count;
  }

  // The status is known and the body begins: decide, then open the file.
  bool start_body() {
    started_ = true;
    const long status = headers_.status();
    if (status == 416) {
      outcome_ = existing_;
      return false;
    }
    if (status != 200 && status != 206) {
      outcome_ = std::unexpected(
          download_error("the server answered with HTTP " + std::to_string(status)));
      return false;
    }
    const bool resumed = status == 206;
    if (headers_.content_length()) {
      if (auto length = parse_content_length(*headers_.content_length())) {
        total_ = resumed ? saturating_add(existing_, *length) : *length;
      }
    }
#ifdef _WIN32
    // Windows paths are UTF-16; fopen would pass them through the ANSI code page.
    file_.reset(::_wfopen(path_.c_str(), resumed ? L"ab" : L"wb"));
#else
    file_.reset(std::fopen(path_.c_str(), resumed ? "ab" : "wb"));
#endif
    if (!file_) {
      outcome_ = std::unexpected(download_error("the download file cannot be opened"));
      return false;
    }
    // Writes are whole 64 KiB reads already; a second buffer would only copy them again.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
    received_ = resumed ? existing_ : 0;
    buffer_.emplace(DOWNLOAD_CHUNK);
    first_chunk_ = true;
    return true;
  }

  bool take(const char* data, std::size_t size) {
    if (!started_ && !start_body()) {
      return false;
    }
    while (size > 0) {
      if (fill_ == 0 && cancel_requested(cancel_)) {
        outcome_ = std::unexpected(EngineError::Cancelled{});
        return false;
      }
      // A whole read already lies in libcurl's buffer: write it from there, saving a copy.
      if (fill_ == 0 && size >= DOWNLOAD_CHUNK) {
        if (!take_read(data, DOWNLOAD_CHUNK)) {
          return false;
        }
        data += DOWNLOAD_CHUNK;
        size -= DOWNLOAD_CHUNK;
        continue;
      }
      const std::size_t n = std::min(size, DOWNLOAD_CHUNK - fill_);
      std::memcpy(buffer_->data() + fill_, data, n);
      fill_ += n;
      data += n;
      size -= n;
      if (fill_ == DOWNLOAD_CHUNK && !take_buffered_read()) {
        return false;
      }
    }
    return true;
  }

  bool take_buffered_read() {
    const std::size_t n = fill_;
    fill_ = 0;
    return take_read(buffer_->data(), n);
  }

  // One body read: to disk, counted, and reported when due.
  bool take_read(const char* data, std::size_t n) {
    if (std::fwrite(data, 1, n, file_.get()) != n) {
      outcome_ = std::unexpected(download_error("the download file cannot be written"));
      return false;
    }
    received_ = saturating_add(received_, n);
    if (first_chunk_ || received_ - last_event_ >= PROGRESS_STEP) {
      send_event();
      last_event_ = received_;
    }
    first_chunk_ = false;
    return true;
  }

  void send_event() {
    if (sink_) {
      sink_(ProgressEvent::Download{total_, received_, path_.filename().string()});
    }
  }

  CURL* curl_;
  const fs::path& path_;
  const ProgressSink& sink_;
  const std::atomic<bool>& cancel_;
  const std::uint64_t existing_;

  http::HeaderTracker headers_;
  std::uint64_t body_bytes_ = 0;  // of this answer, as they came off the wire
  bool started_ = false;
  bool cancelled_before_answer_ = false;
  std::optional<EngineResult<std::uint64_t>> outcome_;

  FilePtr file_;
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  std::uint64_t last_event_ = 0;
  bool first_chunk_ = true;
  std::optional<PageBuffer> buffer_;
  std::size_t fill_ = 0;
};

// How long one wait for the network may last before the cancel flag is read again.
constexpr int CANCEL_POLL_MS = 100;
// An answer that takes longer than this is a stalled server, and Cancel ends the wait for it. A
// prompt answer is let through, so a cancel set early still meets the body's first read.
constexpr auto ANSWER_STALL = std::chrono::milliseconds(250);

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the request on a multi handle so that the cancel flag is read at least every
// CANCEL_POLL_MS however slowly bytes arrive: once a body is due, and while a stalled server
// keeps its answer back. The stall counts from the call's start (`started`), not from each
// redirect's request, so a chain of slow hops cannot hold a cancel either.
CURLcode perform(CURL* curl, Transfer& transfer, const std::atomic<bool>& cancel,
                 std::chrono::steady_clock::time_point started) {
  const std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode code = CURLE_OK;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) {
          code = message->data.result;
        }
      }
      break;
    }
    // A keep-alive server need not close: the answer may be whole before libcurl knows it.
    if (transfer.body_complete() || (transfer.body_due() && cancel_requested(cancel))) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (!transfer.answered() && std::chrono::steady_clock::now() - started >= ANSWER_STALL &&
        cancel_requested(cancel)) {
      transfer.cancel_before_answer();
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, CANCEL_POLL_MS, nullptr) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), curl);
  return code;
}

// The settings of the first request; a redirect changes only the URL and what it may lead to.
bool set_request_options(CURL* curl, const std::string& url, const std::string& range) {
  bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(CONNECT_TIMEOUT.count() * 1000)) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(DOWNLOAD_TIMEOUT.count() * 1000)) == CURLE_OK;
  ok = ok &&
       curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_CHUNK)) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  // libcurl sends this as "Range: bytes={d}-", on every request of the call, and leaves the
  // answer's handling to us.
  if (!range.empty()) {
    ok = ok && curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str()) == CURLE_OK;
  }
  return ok;
}

// Points the request at the redirect's target: HTTPS only, within the redirect limit and what is
// left of the call's time limit. The error is the client's text.
std::expected<std::string, std::string> follow_redirect(
    CURL* curl, const std::string& from, const std::string& location, long redirects,
    std::chrono::steady_clock::time_point deadline) {
  if (redirects > http::MAX_REDIRECTS) {
    return std::unexpected("Maximum (" + std::to_string(http::MAX_REDIRECTS) +
                           ") redirects followed");
  }
  auto target = http::redirect_target(from, location);
  if (!target) {
    return target;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  bool ok = curl_easy_setopt(curl, CURLOPT_URL, target->c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok &&
       curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                        static_cast<long>(std::max<std::int64_t>(left.count(), 1))) == CURLE_OK;
  if (!ok) {
    return std::unexpected(std::string("libcurl refused the redirect target"));
  }
  return target;
}

}  // namespace

EngineResult<std::uint64_t> download_to_file(std::string_view url, const fs::path& path,
                                             const ProgressSink& sink,
                                             const std::atomic<bool>& cancel, bool allow_loopback,
                                             const EngineConfig& config) {
  if (!is_download_url_accepted(url, allow_loopback)) {
    return std::unexpected(
        download_error("the download URL is not HTTPS; the installer refuses plain HTTP"));
  }

  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(download_error("the download directory cannot be created"));
    }
  }

  std::uint64_t existing = 0;
  if (const auto size = fs::file_size(path, ec); !ec) {
    existing = size;
  }

  auto client = http::HttpClient::create(config);
  if (!client) {
    return std::unexpected(download_error("the HTTP client cannot start: " + client.error()));
  }
  CURL* curl = client->handle();
  std::string current(url);
  const std::string range = existing > 0 ? std::to_string(existing) + "-" : "";
  if (!set_request_options(curl, current, range)) {
    return std::unexpected(
        download_error("the HTTP client cannot start: libcurl refused the request settings"));
  }

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + DOWNLOAD_TIMEOUT;
  for (long redirects = 1;; ++redirects) {
    Transfer transfer(curl, path, sink, cancel, existing);
    transfer.attach_callbacks();
    const CURLcode code = perform(curl, transfer, cancel, started);
    const auto location = transfer.redirect_location();
    if (!location) {
      return transfer.finish(code, client->error_text(code));
    }
    // A redirect's body is never read, so no body read would see a cancel in a chain of them.
    if (cancel_requested(cancel)) {
      return std::unexpected(EngineError::Cancelled{});
    }
    auto next = follow_redirect(curl, current, *location, redirects, deadline);
    if (!next) {
      return std::unexpected(download_error("the HTTPS request failed: " + next.error()));
    }
    current = std::move(*next);
  }
}

}  // namespace kobrethun
