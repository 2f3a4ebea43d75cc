/*
 * Fetches one URL's body as text within a size limit and a time limit, following redirects itself.
 * Each hop runs the same easy handle with a fresh body buffer and header tracker.
 * HttpClient::follow_redirect repoints the handle until a response is not a redirect. Failures are
 * sorted by stage: Request before the final headers, Status for an HTTP error status, and Body for
 * an oversized or broken body.
 */
#include "runtime_installer/http/http_text.hpp"

#include "http/header_tracker.hpp"
#include "http/http_client.hpp"

#include <chrono>

namespace kobrethun {

namespace {

struct TextBody {
  std::string bytes;
  bool too_large = false;

  // The size is checked before appending, so bytes never grows past HTTP_TEXT_LIMIT.
  // CURL_WRITEFUNC_ERROR makes libcurl abort with a write error, and too_large lets the caller
  // tell that abort apart from other failures.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* body = static_cast<TextBody*>(self);
    if (body->bytes.size() + size * count > HTTP_TEXT_LIMIT) {
      body->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    body->bytes.append(data, size * count);
    return size * count;
  }
};

}  // namespace

std::expected<HttpText, HttpTextError> http_get_text(std::string_view url,
                                                     const EngineConfig& config) {
  using Stage = HttpTextError::Stage;
  auto client = http::HttpClient::create(config);
  if (!client) {
    return std::unexpected(HttpTextError{Stage::Request, client.error()});
  }
  CURL* curl = client->handle();
  bool ok = client->set_url(std::string(url));
  ok = ok && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(HTTP_TEXT_TIMEOUT.count() * 1000)) == CURLE_OK;
  // libcurl's own text for an error status: "The requested URL returned error: 404".
  ok = ok && curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &TextBody::on_body) == CURLE_OK;
  if (!ok) {
    return std::unexpected(HttpTextError{Stage::Request, "libcurl refused the request settings"});
  }

  // CURLOPT_TIMEOUT_MS bounds each perform, while this one deadline, handed to follow_redirect,
  // bounds the whole redirect chain.
  const auto deadline = std::chrono::steady_clock::now() + HTTP_TEXT_TIMEOUT;
  for (;;) {
    // These are fresh for each hop, so a redirect's body and headers never mix into the next
    // response.
    TextBody body;
    http::HeaderTracker headers;
    headers.attach_callbacks(curl);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode code = client->perform(headers);
    // A redirect is followed whatever code its hop ended with.
    if (headers.redirected()) {
      if (auto moved = client->follow_redirect(headers.redirect_locations(), deadline); !moved) {
        return std::unexpected(HttpTextError{Stage::Request, moved.error()});
      }
      continue;
    }
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      return HttpText{status, std::move(body.bytes)};
    }
    if (code == CURLE_HTTP_RETURNED_ERROR) {
      return std::unexpected(HttpTextError{Stage::Status, client->error_text(code)});
    }
    if (body.too_large) {
      return std::unexpected(HttpTextError{
          Stage::Body, "the response body is larger than " +
                           std::to_string(HTTP_TEXT_LIMIT / (1024 * 1024)) + " MiB"});
    }
    // A failure after the final response's headers is a body failure; before them it counts
    // against the request.
    const Stage stage = headers.final_headers_complete() ? Stage::Body : Stage::Request;
    return std::unexpected(HttpTextError{stage, client->error_text(code)});
  }
}

}  // namespace kobrethun
