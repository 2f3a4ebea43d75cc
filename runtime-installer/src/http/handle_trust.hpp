#pragma once

#include "runtime_installer/engine_config.hpp"

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>

namespace kobrethun::http {

class TrustStore;

// One handle's hold on a shared trust store. libcurl would load the system's certificates afresh
// for every handle; with this it loads none, and each handshake gets the shared store instead,
// verified just as strictly. Stays at one address while the handle uses it.
class TrustBinding {
 public:
  // The store of the trust scope alive on this thread when that scope has config's extra trust,
  // else a store of this handle's own. The error is the text for "the HTTP client cannot start:
  // {}".
  static std::expected<std::unique_ptr<TrustBinding>, std::string> for_config(
      const EngineConfig& config);

  TrustBinding(const TrustBinding&) = delete;
  TrustBinding& operator=(const TrustBinding&) = delete;
  ~TrustBinding();

  // Takes libcurl's own CA locations from the handle and hooks its handshakes; false when
  // libcurl refuses a setting.
  bool attach(CURL* curl);

 private:
  explicit TrustBinding(std::shared_ptr<TrustStore> store);
  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* self);

  std::shared_ptr<TrustStore> store_;
  // libcurl's own CA locations, read before they are taken from it.
  std::string ca_file_;
  std::string ca_path_;
};

// The backend's own trust, with the extra certificates as its CA bundle; a backend that takes no
// bundle from memory cannot trust them, and says so now rather than at the handshake.
std::expected<void, std::string> leave_trust_to_backend(CURL* curl, const std::string& extra_pem);

}  // namespace kobrethun::http
