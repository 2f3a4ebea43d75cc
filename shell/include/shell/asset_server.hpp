#pragma once

// Serving the embedded page: path resolution, Brotli decoding and the document's policy header.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace kobrethun::shell {

struct AssetResponse {
  std::string path;  // the record served
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // Content-Security-Policy header, documents only
};

std::expected<std::string, std::string> brotli_decode(std::span<const std::uint8_t> stream);

// The policy sent with a document: `base` with the script hashes (and the document's own inline
// hashes) added to script-src next to 'self'.
std::string compose_csp(std::string_view base, std::span<const std::string_view> script_hashes,
                        std::span<const std::string_view> document_hashes);

class AssetServer {
 public:
  AssetServer(Assets assets, std::string csp);
  // "/" and "" give the document, and so does any path the table lacks.
  std::expected<AssetResponse, std::string> serve(std::string_view request_path) const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;
  Assets assets_;
  std::string csp_;
};

}  // namespace kobrethun::shell
