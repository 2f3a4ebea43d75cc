// The trust of HTTPS requests. On OpenSSL: one store with the system's and the extra CA
// certificates, bound to each handle and shared by the requests of a SharedTrustScope; on any
// other backend, the backend's own.
#include "runtime_installer/http/trust_scope.hpp"

#include "http/handle_trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace kobrethun::http {

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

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

// The store of the scope alive on this thread, if any. A thread-local and not a parameter: the
// scope is an optimisation of the OpenSSL backend alone, and handing it down would put it into
// the signature of every request (download_to_file, http_get_text) and of their callers, the
// command layer and the tests included, on every backend.
thread_local std::shared_ptr<TrustStore>* thread_trust_owner = nullptr;

}  // namespace

TrustBinding::TrustBinding(std::shared_ptr<TrustStore> store) : store_(std::move(store)) {}
TrustBinding::~TrustBinding() = default;

std::expected<std::unique_ptr<TrustBinding>, std::string> TrustBinding::for_config(
    const EngineConfig& config) {
  if (thread_trust_owner != nullptr && (*thread_trust_owner)->extra_pem() == config.extra_ca_pem) {
    return std::unique_ptr<TrustBinding>(new TrustBinding(*thread_trust_owner));
  }
  auto store = TrustStore::make(config.extra_ca_pem);
  if (!store) {
    return std::unexpected(store.error());
  }
  return std::unique_ptr<TrustBinding>(new TrustBinding(std::move(*store)));
}

bool TrustBinding::attach(CURL* curl) {
  const char* file = nullptr;
  const char* path = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &file) != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_CAPATH, &path) != CURLE_OK) {
    return false;
  }
  ca_file_ = file != nullptr ? file : "";
  ca_path_ = path != nullptr ? path : "";
  return curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
}

// Hands the handshake the shared store in place of the empty one libcurl made.
CURLcode TrustBinding::on_ssl_context(CURL*, void* ssl_ctx, void* self) {
  auto* binding = static_cast<TrustBinding*>(self);
  X509_STORE* store =
      binding->store_->get(binding->ca_file_.empty() ? nullptr : binding->ca_file_.c_str(),
                           binding->ca_path_.empty() ? nullptr : binding->ca_path_.c_str());
  if (store == nullptr) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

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
