#pragma once

#include "runtime_installer/engine_config.hpp"

#include <memory>

namespace kobrethun {

namespace http {
class TrustStore;
}

// While one lives on a thread, the HTTPS requests made there with the same extra trust share one
// trust store, loaded at the first handshake, instead of loading the system's for each request.
// Only libcurl on OpenSSL takes it; any other TLS backend keeps its own trust. Scopes do not nest.
class SharedTrustScope {
 public:
  explicit SharedTrustScope(const EngineConfig& config);
  SharedTrustScope(const SharedTrustScope&) = delete;
  SharedTrustScope& operator=(const SharedTrustScope&) = delete;
  ~SharedTrustScope();

  // How often the shared store has been loaded: 0 before the first handshake, then 1.
  int loads() const;

 private:
  std::shared_ptr<http::TrustStore> store_;
};

}  // namespace kobrethun
