/*
 * Answers page requests from the embedded asset table. serve strips the query and fragment, maps
 * the root and any unknown path to /index.html, and decompresses the record with brotli_decode. It
 * then picks a content type from the path suffix. For HTML it also attaches the policy that
 * compose_csp builds from the base policy, the shared script hashes and that document's inline
 * hashes.
 */
#include "shell/asset_server.hpp"

#include "runtime_installer/text/text.hpp"

#include <brotli/decode.h>

#include <memory>
#include <vector>

namespace kobrethun::shell {
namespace {

constexpr std::string_view kDocument = "/index.html";

// Matched on the path's suffix, case-sensitively; anything not listed is served as binary.
std::string content_type_for(std::string_view path) {
  if (path.ends_with(".html") || path.ends_with(".htm"))
    return "text/html";
  if (path.ends_with(".js") || path.ends_with(".mjs"))
    return "text/javascript";
  if (path.ends_with(".css"))
    return "text/css";
  if (path.ends_with(".json"))
    return "application/json";
  if (path.ends_with(".svg"))
    return "image/svg+xml";
  if (path.ends_with(".png"))
    return "image/png";
  return "application/octet-stream";
}

}  // namespace

std::expected<std::string, std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state)
    return std::unexpected("cannot create a Brotli decoder");
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  // Output is produced in 64 KiB chunks, and each chunk is appended to out before the buffer is
  // reused.
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (true) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    // Success with input left over is an error, so a record must hold exactly one stream and
    // nothing after it.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0)
        return std::unexpected("trailing bytes after the Brotli stream");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      continue;
    // The whole record is handed over at once, so a decoder that still asks for input means the
    // stream ended early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return std::unexpected("truncated Brotli stream");
    return std::unexpected(std::string("corrupt Brotli stream: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::string compose_csp(std::string_view base, std::span<const std::string_view> script_hashes,
                        std::span<const std::string_view> document_hashes) {
  std::vector<std::string> directives;
  bool has_script_src = false;
  std::size_t start = 0;
  // The policy is split on ';', and start may reach the very end of base; empty pieces, such as
  // those from a trailing ';' or an empty base, are dropped after trimming.
  while (start <= base.size()) {
    std::size_t semi = base.find(';', start);
    std::string_view d =
        trim_white_space(base.substr(start, semi == base.npos ? base.npos : semi - start));
    if (!d.empty()) {
      std::string directive(d);
      // Only a directive named exactly script-src takes the hashes; script-src-elem does not
      // match. Every matching directive gets them: "default-src 'self'; script-src 'self'" with
      // hash 'sha256-A' becomes "default-src 'self'; script-src 'self' 'sha256-A'".
      if (d == "script-src" || d.starts_with("script-src ")) {
        has_script_src = true;
        for (auto h : script_hashes)
          directive += " " + std::string(h);
        for (auto h : document_hashes)
          directive += " " + std::string(h);
      }
      directives.push_back(std::move(directive));
    }
    if (semi == base.npos)
      break;
    start = semi + 1;
  }
  // Without a script-src, the policy gains one that allows 'self' plus the hashes, placed last.
  if (!has_script_src) {
    std::string directive = "script-src 'self'";
    for (auto h : script_hashes)
      directive += " " + std::string(h);
    for (auto h : document_hashes)
      directive += " " + std::string(h);
    directives.push_back(std::move(directive));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty())
      out += "; ";
    out += d;
  }
  return out;
}

AssetServer::AssetServer(Assets assets, std::string csp) : assets_(assets), csp_(std::move(csp)) {}

const EmbeddedAsset* AssetServer::find(std::string_view path) const {
  for (const auto& record : assets_.records)
    if (record.path == path)
      return &record;
  return nullptr;
}

std::expected<AssetResponse, std::string> AssetServer::serve(std::string_view request_path) const {
  std::string_view path = request_path;
  if (auto q = path.find_first_of("?#"); q != path.npos)
    path = path.substr(0, q);
  if (path.empty() || path == "/")
    path = kDocument;
  const EmbeddedAsset* record = find(path);
  // An error is returned only when the document itself is missing, and its text names the original
  // request path.
  if (!record) {
    // A single-page app: anything unknown is the document.
    path = kDocument;
    record = find(path);
    if (!record)
      return std::unexpected("asset " + std::string(request_path) + " not found");
  }
  auto body = brotli_decode(record->brotli);
  if (!body)
    return std::unexpected("asset " + std::string(path) + ": " + body.error());
  AssetResponse response;
  response.path = std::string(record->path);
  // The type comes from the record actually served, so a fallback to the document is text/html and
  // gets a policy.
  response.content_type = content_type_for(record->path);
  response.body = std::move(*body);
  if (response.content_type == "text/html") {
    std::span<const std::string_view> inline_hashes;
    // A document with no matching entry gets only the shared script hashes; if several entries
    // match, the last one wins.
    for (const auto& doc : assets_.document_hashes)
      if (doc.path == record->path)
        inline_hashes = doc.hashes;
    response.csp = compose_csp(csp_, assets_.script_hashes, inline_hashes);
  }
  return response;
}

}  // namespace kobrethun::shell
