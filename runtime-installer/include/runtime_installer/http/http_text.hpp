#pragma once

#include "runtime_installer/engine_config.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kobrethun {

// The whole-request limit of a plain GET at the client's default settings.
inline constexpr std::chrono::seconds HTTP_TEXT_TIMEOUT{30};
// A text answer larger than this is refused rather than held in memory.
inline constexpr std::size_t HTTP_TEXT_LIMIT = 16 * 1024 * 1024;

struct HttpText {
  long status = 0;
  std::string body;  // the bytes as sent; the caller decides how to decode them
};

struct HttpTextError {
  enum class Stage {
    Request,  // no answer: name resolution, connection, TLS, time limit, a bad URL
    Status,   // the answer's status was 400 to 599
    Body,     // the answer came but its body could not be read whole
  };
  Stage stage;
  std::string text;  // the HTTP client's own text
};

// One GET of url with no range and no header of our own, redirects followed over HTTPS only.
std::expected<HttpText, HttpTextError> http_get_text(
    std::string_view url, const EngineConfig& config = EngineConfig::compiled_in());

}  // namespace kobrethun
