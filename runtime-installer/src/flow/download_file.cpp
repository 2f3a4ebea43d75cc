#include "flow/download_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kobrethun {

namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

}  // namespace

DownloadFile::DownloadFile(const fs::path& path, const ProgressSink& sink,
                           const std::atomic<bool>& cancel, std::uint64_t existing)
    : path_(path), sink_(sink), cancel_(cancel), existing_(existing) {}

EngineResult<void> DownloadFile::open(bool resumed, std::optional<std::uint64_t> length) {
  if (length) {
    total_ = resumed ? saturating_add(existing_, *length) : *length;
  }
#ifdef _WIN32
  // Windows paths are UTF-16; fopen would pass them through the ANSI code page.
  file_.reset(::_wfopen(path_.c_str(), resumed ? L"ab" : L"wb"));
#else
  file_.reset(std::fopen(path_.c_str(), resumed ? "ab" : "wb"));
#endif
  if (!file_) {
    return std::unexpected(download_error("the download file cannot be opened"));
  }
  // Writes are whole 64 KiB reads already; a second buffer would only copy them again.
  std::setvbuf(file_.get(), nullptr, _IONBF, 0);
  received_ = resumed ? existing_ : 0;
  buffer_.emplace(DOWNLOAD_CHUNK);
  first_chunk_ = true;
  return {};
}

EngineResult<void> DownloadFile::take(const char* data, std::size_t size) {
  while (size > 0) {
    if (fill_ == 0 && cancel_requested(cancel_)) {
      return std::unexpected(EngineError::Cancelled{});
    }
    // A whole read already lies in libcurl's buffer: write it from there, saving a copy.
    if (fill_ == 0 && size >= DOWNLOAD_CHUNK) {
      if (auto read = take_read(data, DOWNLOAD_CHUNK); !read) {
        return read;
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
    if (fill_ == DOWNLOAD_CHUNK) {
      if (auto read = take_buffered_read(); !read) {
        return read;
      }
    }
  }
  return {};
}

EngineResult<void> DownloadFile::take_last_read() {
  return fill_ > 0 ? take_buffered_read() : EngineResult<void>{};
}

EngineResult<std::uint64_t> DownloadFile::close() {
  // A close that fails may have lost the last bytes; that is no success.
  if (std::fclose(file_.release()) != 0) {
    return std::unexpected(download_error("the download file cannot be written"));
  }
  if (last_event_ != received_)
    send_event();
  return received_;
}

std::uint64_t DownloadFile::found_complete() {
  if (existing_ > 0) {
    total_ = existing_;
    received_ = existing_;
    send_event();
  }
  return existing_;
}

EngineResult<void> DownloadFile::take_buffered_read() {
  const std::size_t n = fill_;
  fill_ = 0;
  return take_read(buffer_->data(), n);
}

// One body read: to disk, counted, and reported when due.
EngineResult<void> DownloadFile::take_read(const char* data, std::size_t n) {
  if (std::fwrite(data, 1, n, file_.get()) != n) {
    return std::unexpected(download_error("the download file cannot be written"));
  }
  received_ = saturating_add(received_, n);
  // The read that completes a known total leaves its event to close(), which is sent after the
  // whole file is on disk, and only once.
  const bool completes = total_ && received_ == *total_;
  if (!completes && (first_chunk_ || received_ - last_event_.value_or(0) >= PROGRESS_STEP)) {
    send_event();
  }
  first_chunk_ = false;
  return {};
}

void DownloadFile::send_event() {
  last_event_ = received_;
  if (sink_) {
    sink_(ProgressEvent::Download{total_, received_, path_.filename().string()});
  }
}

}  // namespace kobrethun
