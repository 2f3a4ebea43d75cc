#include "http/header_tracker.hpp"

#include "runtime_installer/text/text.hpp"

namespace kobrethun::http {

namespace {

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

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) {
    value.remove_prefix(1);
  }
  return parse_u64(value);
}

void HeaderTracker::attach_callbacks(CURL* curl) {
  curl_ = curl;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HeaderTracker::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
}

std::optional<std::string> HeaderTracker::redirect_location() const {
  return block_.complete && block_.is_redirect() ? block_.location : std::nullopt;
}

std::optional<std::uint64_t> HeaderTracker::content_length() const {
  if (block_.length_invalid || !block_.content_length) {
    return std::nullopt;
  }
  return parse_content_length(*block_.content_length);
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
