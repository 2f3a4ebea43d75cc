// A download call: the URL's acceptance, the target's folder and size, then its requests, one
// more for each redirect, on one client.
#include "runtime_installer/flow/download.hpp"

#include "flow/download_file.hpp"
#include "flow/download_transfer.hpp"
#include "http/http_client.hpp"
#include "runtime_installer/flow/url_rules.hpp"

#include <chrono>
#include <system_error>

namespace kobrethun {

namespace fs = std::filesystem;

namespace {

// The settings of the first request; a redirect changes only the URL and what it may lead to.
bool set_request_options(http::HttpClient& client, const std::string& url,
                         const std::string& range) {
  CURL* curl = client.handle();
  bool ok = client.set_url(url);
  ok = ok && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(CONNECT_TIMEOUT.count() * 1000)) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(DOWNLOAD_TIMEOUT.count() * 1000)) == CURLE_OK;
  ok = ok &&
       curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_CHUNK)) == CURLE_OK;
  // libcurl sends this as "Range: bytes={d}-", on every request of the call, and leaves the
  // answer's handling to us.
  if (!range.empty()) {
    ok = ok && curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str()) == CURLE_OK;
  }
  return ok;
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
  const std::string range = existing > 0 ? std::to_string(existing) + "-" : "";
  if (!set_request_options(*client, std::string(url), range)) {
    return std::unexpected(
        download_error("the HTTP client cannot start: libcurl refused the request settings"));
  }

  DownloadFile file(path, sink, cancel, existing);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + DOWNLOAD_TIMEOUT;
  for (;;) {
    Transfer transfer(*client, file, cancel);
    const CURLcode code = transfer.run(started);
    if (!transfer.redirected()) {
      return transfer.finish(code, client->error_text(code));
    }
    // A redirect's body is never read, so no body read would see a cancel in a chain of them.
    if (cancel_requested(cancel)) {
      return std::unexpected(EngineError::Cancelled{});
    }
    if (auto moved = client->follow_redirect(transfer.redirect_locations(), deadline); !moved) {
      return std::unexpected(download_error("the HTTPS request failed: " + moved.error()));
    }
  }
}

}  // namespace kobrethun
