// The client of every HTTP request the engine makes: libcurl's common settings, the TLS backend
// and the redirect policy.
#include "http/http_client.hpp"

#include "http/handle_trust.hpp"
#include "http/header_tracker.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kobrethun::http {

namespace {

// libcurl's global set-up is not safe to race with the first handle of another thread.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// The redirect policy, the same for every request; see HttpClient::follow_redirect.
constexpr long MAX_REDIRECTS = 10;
constexpr char REDIRECT_PROTOCOLS[] = "https";
// How long a redirect's body may keep the next hop waiting once its headers are in: it is read to
// its end only so that the connection can carry that hop.
constexpr auto REDIRECT_BODY_WAIT = std::chrono::milliseconds(100);

// Where a redirect from `from` with this Location value leads, resolved as libcurl resolves it
// when it follows one; the error is libcurl's text.
std::expected<std::string, std::string> redirect_target(const std::string& from,
                                                        const std::string& location) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) {
    return std::unexpected(std::string("out of memory"));
  }
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, from.c_str(), 0);
  if (code == CURLUE_OK) {
    code = curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                        CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  char* text = nullptr;
  if (code == CURLUE_OK) {
    code = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
  }
  if (code != CURLUE_OK) {
    return std::unexpected(std::string("The redirect target URL could not be parsed: ") +
                           curl_url_strerror(code));
  }
  std::string target(text);
  curl_free(text);
  return target;
}

}  // namespace

struct HttpClient::State {
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<TrustBinding> trust;  // with TrustSource::SharedStore
  // Holds the connections between the requests of one call.
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{curl_multi_init(),
                                                              &curl_multi_cleanup};
  // Where the handle points, and how many redirects led there.
  std::string url;
  long hops = 0;
};

TrustSource trust_source(curl_sslbackend backend) {
  return backend == CURLSSLBACKEND_OPENSSL ? TrustSource::SharedStore : TrustSource::Backend;
}

curl_sslbackend tls_backend() {
  static const curl_sslbackend backend = [] {
    // A handle made before the global set-up would make libcurl do it unguarded.
    if (!global_init()) {
      return CURLSSLBACKEND_NONE;
    }
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(),
                                                                    &curl_easy_cleanup);
    curl_tlssessioninfo* info = nullptr;
    // The handle need not have connected: libcurl names the backend it has chosen.
    if (!probe || curl_easy_getinfo(probe.get(), CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK ||
        info == nullptr) {
      return CURLSSLBACKEND_NONE;
    }
    return info->backend;
  }();
  return backend;
}

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create(const EngineConfig& config) {
  return create(config, trust_source(tls_backend()));
}

std::expected<HttpClient, std::string> HttpClient::create(const EngineConfig& config,
                                                          TrustSource trust) {
  if (!global_init()) {
    return std::unexpected(std::string("libcurl cannot be initialised"));
  }
  HttpClient client(std::make_unique<State>());
  if (trust == TrustSource::SharedStore) {
    auto binding = TrustBinding::for_config(config);
    if (!binding) {
      return std::unexpected(binding.error());
    }
    client.state_->trust = std::move(*binding);
  }
  client.handle_.reset(curl_easy_init());
  CURL* curl = client.handle_.get();
  if (curl == nullptr || !client.state_->multi) {
    return std::unexpected(std::string("libcurl cannot create a handle"));
  }

  bool ok = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, client.state_->error_buffer) == CURLE_OK;
  // Signals for name-resolution time limits do not mix with a threaded program.
  ok = ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // Redirects are the caller's, through follow_redirect: libcurl's own choices (which Location
  // counts) change between its versions, and the Windows build brings its own.
  ok = ok && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  if (!ok) {
    return std::unexpected(std::string("libcurl refused the client settings"));
  }
  if (trust == TrustSource::Backend) {
    if (auto left = leave_trust_to_backend(curl, config.extra_ca_pem); !left) {
      return std::unexpected(left.error());
    }
  } else if (!client.state_->trust->attach(curl)) {
    return std::unexpected(std::string("libcurl refused the client settings"));
  }
  return client;
}

std::string HttpClient::error_text(CURLcode code) const {
  std::string text = state_->error_buffer;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text.empty() ? std::string(curl_easy_strerror(code)) : text;
}

CURLcode HttpClient::perform(const HeaderTracker& headers, std::chrono::milliseconds poll,
                             const std::function<bool()>& keep_going) {
  CURLM* multi = state_->multi.get();
  CURL* curl = handle_.get();
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode code = CURLE_OK;
  std::optional<std::chrono::steady_clock::time_point> redirected_at;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          code = message->data.result;
        }
      }
      break;
    }
    if (!keep_going()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    auto wait = poll;
    if (headers.redirected()) {
      const auto now = std::chrono::steady_clock::now();
      redirected_at = redirected_at.value_or(now);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*redirected_at +
                                                                     REDIRECT_BODY_WAIT - now);
      if (left.count() <= 0) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      wait = std::min(wait, left);
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi, curl);
  return code;
}

bool HttpClient::set_url(const std::string& url) {
  state_->url = url;
  state_->hops = 0;
  return curl_easy_setopt(handle_.get(), CURLOPT_URL, url.c_str()) == CURLE_OK;
}

// The one redirect policy of every request: download hosts hand out CDN redirects, so they are
// followed, at most MAX_REDIRECTS in a row, never to plain HTTP, and only where one Location
// says where to go.
std::expected<void, std::string> HttpClient::follow_redirect(
    const std::vector<std::string>& locations, std::chrono::steady_clock::time_point deadline) {
  // libcurl's own text when it stops at its limit.
  if (++state_->hops > MAX_REDIRECTS) {
    return std::unexpected("Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed");
  }
  if (locations.size() != 1) {
    return std::unexpected(std::string("The redirect names more than one Location"));
  }
  auto target = redirect_target(state_->url, locations.front());
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  CURL* curl = handle_.get();
  bool ok = curl_easy_setopt(curl, CURLOPT_URL, target->c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, REDIRECT_PROTOCOLS) == CURLE_OK;
  ok = ok &&
       curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                        static_cast<long>(std::max<std::int64_t>(left.count(), 1))) == CURLE_OK;
  if (!ok) {
    return std::unexpected(std::string("libcurl refused the redirect target"));
  }
  state_->url = std::move(*target);
  return {};
}

}  // namespace kobrethun::http
