#pragma once

// The bodies the loopback server sends, read at any offset whatever their source.

#include "test_http_server.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace kobrethun::testing {

struct Body::Source {
  enum class Kind { Bytes, File, Pattern } kind;
  std::string content;
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// Reads one request's body bytes at any offset, whatever the source.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::uint64_t size() const = 0;
  // Up to n bytes at offset; the pointer stays valid until the next call.
  virtual std::string_view read(std::uint64_t offset, std::size_t n) = 0;
};

// Nothing when a file body cannot be opened.
std::unique_ptr<Reader> open_reader(const Body& body, std::size_t chunk);

}  // namespace kobrethun::testing
