#include "flow/http_client.hpp"

#include "runtime_installer/flow/download.hpp"
#include "runtime_installer/text/text.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace kobrethun::http {

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// libcurl's global set-up is not safe to race with the first handle of another thread.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

std::expected<std::vector<X509Ptr>, std::string> read_certificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  if (pem.empty()) {
    return certs;
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return std::unexpected(std::string("out of memory reading the extra CA certificates"));
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  BIO_free(bio);
  // The loop ends on a "no start line" error at the end of the text; it is no failure.
  ERR_clear_error();
  if (certs.empty()) {
    return std::unexpected(std::string("the extra CA certificates cannot be read"));
  }
  return certs;
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// The system's CA certificates, as libcurl would load them, plus the configured extra ones, in
// one store that every handshake of its requests takes a reference to.
class TrustStore {
 public:
  static std::expected<std::shared_ptr<TrustStore>, std::string> make(
      const std::string& extra_pem) {
    auto certs = read_certificates(extra_pem);
    if (!certs) {
      return std::unexpected(certs.error());
    }
    auto store = std::make_shared<TrustStore>();
    store->extra_pem_ = extra_pem;
    store->extra_certs_ = std::move(*certs);
    return store;
  }

  const std::string& extra_pem() const { return extra_pem_; }

  // Loaded at the first call; null when the system's certificates cannot be read, which fails
  // the handshake as libcurl itself would.
  X509_STORE* get(const char* ca_file, const char* ca_path) {
    std::call_once(once_, [&] { store_.reset(load(ca_file, ca_path)); });
    return store_.get();
  }

  int loads() const { return loads_.load(); }

 private:
  X509_STORE* load(const char* ca_file, const char* ca_path) {
    ++loads_;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
      return nullptr;
    }
    bool ok = ca_file == nullptr || X509_STORE_load_file(store, ca_file) == 1;
    ok = ok && (ca_path == nullptr || X509_STORE_load_path(store, ca_path) == 1);
    for (const auto& cert : extra_certs_) {
      ok = ok && X509_STORE_add_cert(store, cert.get()) == 1;
    }
    // The flags libcurl sets on the store it builds itself.
    ok = ok &&
         X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    ERR_clear_error();
    if (!ok) {
      X509_STORE_free(store);
      return nullptr;
    }
    return store;
  }

  struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  };
  std::string extra_pem_;
  std::vector<X509Ptr> extra_certs_;
  std::once_flag once_;
  std::unique_ptr<X509_STORE, StoreFree> store_;
  std::atomic<int> loads_{0};
};

namespace {
// The shared store of the scope alive on this thread, if any.
thread_local std::shared_ptr<TrustStore>* thread_trust_owner = nullptr;

std::expected<std::shared_ptr<TrustStore>, std::string> trust_store_for(
    const EngineConfig& config) {
  if (thread_trust_owner != nullptr && (*thread_trust_owner)->extra_pem() == config.extra_ca_pem) {
    return *thread_trust_owner;
  }
  return TrustStore::make(config.extra_ca_pem);
}

// The backend's own trust, with the extra certificates as its CA bundle; a backend that takes no
// bundle from memory cannot trust them, and says so now rather than at the handshake.
std::expected<void, std::string> leave_trust_to_backend(CURL* curl, const std::string& extra_pem) {
  if (extra_pem.empty()) {
    return {};
  }
  if (auto certs = read_certificates(extra_pem); !certs) {
    return std::unexpected(certs.error());
  }
  curl_blob blob{const_cast<char*>(extra_pem.data()), extra_pem.size(), CURL_BLOB_COPY};
  if (curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
    return std::unexpected(std::string("the TLS backend cannot take the extra CA certificates"));
  }
  return {};
}

}  // namespace

struct HttpClient::State {
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::shared_ptr<TrustStore> trust;
  // libcurl's own CA locations, read before they are taken from it.
  std::string ca_file;
  std::string ca_path;

  // Hands the handshake the shared store in place of the empty one libcurl made.
  static CURLcode use_trust_store(CURL*, void* ssl_ctx, void* self) {
    auto* state = static_cast<State*>(self);
    X509_STORE* store =
        state->trust->get(state->ca_file.empty() ? nullptr : state->ca_file.c_str(),
                          state->ca_path.empty() ? nullptr : state->ca_path.c_str());
    if (store == nullptr) {
      return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
  }

  // libcurl would load the system's certificates afresh for every handle; it loads none now,
  // and the handshake gets the shared store instead, verified just as strictly.
  bool share_trust_store(CURL* curl) {
    const char* file = nullptr;
    const char* path = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &file) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_CAPATH, &path) != CURLE_OK) {
      return false;
    }
    ca_file = file != nullptr ? file : "";
    ca_path = path != nullptr ? path : "";
    return curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
  }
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
    auto store = trust_store_for(config);
    if (!store) {
      return std::unexpected(store.error());
    }
    client.state_->trust = std::move(*store);
  }
  client.handle_.reset(curl_easy_init());
  CURL* curl = client.handle_.get();
  if (curl == nullptr) {
    return std::unexpected(std::string("libcurl cannot create a handle"));
  }

  bool ok = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, client.state_->error_buffer) == CURLE_OK;
  // Signals for name-resolution time limits do not mix with a threaded program.
  ok = ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // Download hosts hand out CDN redirects; never let one lead to plain HTTP.
  ok = ok && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  if (!ok) {
    return std::unexpected(std::string("libcurl refused the client settings"));
  }
  if (trust == TrustSource::Backend) {
    if (auto left = leave_trust_to_backend(curl, config.extra_ca_pem); !left) {
      return std::unexpected(left.error());
    }
  } else if (!client.state_->share_trust_store(curl)) {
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

void HeaderTracker::attach_callbacks(CURL* curl) {
  curl_ = curl;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HeaderTracker::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
}

std::optional<std::string> HeaderTracker::redirect_location() const {
  return block_.complete && block_.is_redirect() ? block_.location : std::nullopt;
}

std::optional<std::string> HeaderTracker::content_length() const {
  return block_.length_invalid ? std::nullopt : block_.content_length;
}

size_t HeaderTracker::on_header(char* data, size_t size, size_t count, void* self) {
  auto* tracker = static_cast<HeaderTracker*>(self);
  return tracker->take_line(std::string_view(data, size * count)) ? size * count : 0;
}

bool HeaderTracker::take_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    block_ = {};
    return true;
  }
  if (block_.complete) {
    return true;  // trailers after a chunked body
  }
  // As for libcurl, only an empty line ends the block; a line of blanks continues a folded field.
  if (line.starts_with('\r') || line.starts_with('\n')) {
    block_.complete = true;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &block_.status);
    block_.interim = block_.status < 200 || block_.is_redirect();
    return !(stop_at_redirects_ && block_.is_redirect());
  }
  if (line.starts_with(' ') || line.starts_with('\t')) {
    block_.length_invalid = block_.length_invalid || block_.last_was_length;
    return true;
  }
  block_.last_was_length = false;
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    take_field(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
  }
  return true;
}

void HeaderTracker::take_field(std::string_view name, std::string_view value) {
  if (equals_ascii_ci(name, "content-length")) {
    block_.last_was_length = true;
    if (!block_.content_length) {
      block_.content_length = std::string(value);
    } else if (parse_content_length(*block_.content_length) != parse_content_length(value)) {
      block_.length_invalid = true;
    }
  } else if (equals_ascii_ci(name, "location")) {
    // The first Location with a value, as libcurl takes it.
    if (!block_.location && !value.empty()) {
      block_.location = std::string(value);
    }
  } else if (equals_ascii_ci(name, "transfer-encoding")) {
    block_.chunked = block_.chunked || ascii_lower(value).find("chunked") != std::string::npos;
  }
}

}  // namespace kobrethun::http

namespace kobrethun {

SharedTrustScope::SharedTrustScope(const EngineConfig& config) {
  // Unreadable extra trust: no sharing; each request then reports the error as before.
  if (auto store = http::TrustStore::make(config.extra_ca_pem)) {
    store_ = std::move(*store);
    http::thread_trust_owner = &store_;
  }
}

SharedTrustScope::~SharedTrustScope() {
  if (http::thread_trust_owner == &store_) {
    http::thread_trust_owner = nullptr;
  }
}

int SharedTrustScope::loads() const {
  return store_ ? store_->loads() : 0;
}

}  // namespace kobrethun
