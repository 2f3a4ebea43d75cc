#pragma once

#include <string>

namespace kobrethun {

// What the build compiles in and the tests must replace. The product only ever uses
// EngineConfig::compiled_in(); tests build their own value and pass it down.
struct EngineConfig {
  // PEM certificates trusted in addition to the system store; empty in the product.
  std::string extra_ca_pem;
  // Base of the Ubuntu WSL image feed, ending in '/'.
  std::string image_feed_base;
  // The armoured OpenPGP release public key and its 40-digit primary key fingerprint.
  std::string release_public_key;
  std::string release_fingerprint;

  static const EngineConfig& compiled_in();
};

}  // namespace kobrethun
