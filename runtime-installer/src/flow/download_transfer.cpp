#include "flow/download_transfer.hpp"

#include <algorithm>
#include <limits>

namespace kobrethun {

namespace {

// How long one wait for the network may last before the cancel flag is read again.
constexpr int CANCEL_POLL_MS = 100;
// An answer that takes longer than this is a stalled server, and Cancel ends the wait for it. A
// prompt answer is let through, so a cancel set early still meets the body's first read.
constexpr auto ANSWER_STALL = std::chrono::milliseconds(250);

}  // namespace

// The one place that decides how far the answer has come.
Transfer::Stage Transfer::stage() const {
  if (!headers_.final_headers_complete()) {
    return Stage::AwaitingAnswer;
  }
  if (headers_.status() != 200 && headers_.status() != 206) {
    return Stage::Done;
  }
  const auto length = framed_length();
  return length && body_bytes_ >= *length ? Stage::Done : Stage::ReadingBody;
}

// libcurl is told to ignore Content-Length, because it fails or cuts the body on odd values; a
// strict length frames the final answer's body here instead, so keep-alive servers still end on
// time.
std::optional<std::uint64_t> Transfer::framed_length() const {
  const auto length = headers_.content_length();
  // A length past what libcurl can count is read to the connection's end, as libcurl does.
  if (headers_.chunked() || !length ||
      *length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
    return std::nullopt;
  }
  return length;
}

// Runs the request so that the cancel flag is read at least every
// CANCEL_POLL_MS however slowly bytes arrive: once a body is due, and while a stalled server
// keeps its answer back. The stall counts from the call's start, not from each redirect's
// request, so a chain of slow hops cannot hold a cancel either.
CURLcode Transfer::run(std::chrono::steady_clock::time_point started) {
  CURL* curl = client_.handle();
  headers_.attach_callbacks(curl);
  headers_.ignore_final_length();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  return client_.perform(headers_, std::chrono::milliseconds(CANCEL_POLL_MS), [this, started] {
    const Stage now = stage();
    // A keep-alive server need not close: the answer may be whole before libcurl knows it.
    if (now == Stage::Done || (now == Stage::ReadingBody && cancel_requested(cancel_))) {
      return false;
    }
    if (now == Stage::AwaitingAnswer &&
        std::chrono::steady_clock::now() - started >= ANSWER_STALL && cancel_requested(cancel_)) {
      // A server that never answers must not hold a cancel: the call ends with no file opened.
      cancelled_before_answer_ = true;
      return false;
    }
    return true;
  });
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  if (transfer->headers_.redirected()) {
    return size * count;  // read only so that the connection can carry the next hop
  }
  std::size_t n = size * count;
  if (const auto length = transfer->framed_length()) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *length - transfer->body_bytes_));
  }
  transfer->body_bytes_ += n;
  if (!transfer->started_ && !transfer->start_body()) {
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto taken = transfer->file_.take(data, n); !taken) {
    transfer->outcome_ = std::unexpected(taken.error());
    return CURL_WRITEFUNC_ERROR;
  }
  // Bytes past the framed length are no part of the body; stopping ends the transfer.
  return transfer->stage() == Stage::Done ? CURL_WRITEFUNC_ERROR : size * count;
}

// The status is known and the body begins: decide, then open the file.
bool Transfer::start_body() {
  started_ = true;
  const long status = headers_.status();
  if (status == 416) {
    outcome_ = file_.found_complete();
    return false;
  }
  if (status != 200 && status != 206) {
    outcome_ =
        std::unexpected(download_error("the server answered with HTTP " + std::to_string(status)));
    return false;
  }
  if (auto opened = file_.open(status == 206, headers_.content_length()); !opened) {
    outcome_ = std::unexpected(opened.error());
    return false;
  }
  return true;
}

EngineResult<std::uint64_t> Transfer::finish(CURLcode code, const std::string& client_text) {
  // What a callback or the wait decided comes first.
  if (outcome_) {
    return *outcome_;
  }
  if (cancelled_before_answer_) {
    return std::unexpected(EngineError::Cancelled{});
  }
  const Stage stage = this->stage();
  std::optional<std::uint64_t> missing;
  if (stage == Stage::Done) {
    code = CURLE_OK;  // the transfer was ended here, on the body's last byte or before a body
  } else if (code == CURLE_OK && stage == Stage::ReadingBody) {
    if (const auto length = framed_length(); length && body_bytes_ < *length) {
      missing = *length - body_bytes_;
    }
  }
  if (!started_) {
    if (code != CURLE_OK && stage == Stage::AwaitingAnswer) {
      return std::unexpected(download_error("the HTTPS request failed: " + client_text));
    }
    if (!start_body()) {
      return *outcome_;
    }
  }
  if (auto last = file_.take_last_read(); !last) {
    return std::unexpected(last.error());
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
  return file_.close();
}

}  // namespace kobrethun
