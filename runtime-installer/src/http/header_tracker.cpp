#include "http/header_tracker.hpp"

#include "runtime_installer/text/text.hpp"

namespace kobrethun::http {

namespace {

// A redirect body larger than this is not worth its connection.
constexpr std::uint64_t REDIRECT_BODY_LIMIT = 64 * 1024;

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
    start_block(line);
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
    // Stopping costs the connection, so only a body that may never end is left unread.
    return !block_.is_redirect() || redirect_body_framed();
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

// libcurl reads its length setting as each length line comes, after the status line, so the
// choice made here holds for the whole block.
void HeaderTracker::start_block(std::string_view status_line) {
  block_ = {};
  if (!ignore_final_length_) {
    return;
  }
  const auto space = status_line.find(' ');
  const bool redirect_status =
      space != std::string_view::npos && status_line.substr(space + 1).starts_with('3');
  curl_easy_setopt(curl_, CURLOPT_IGNORE_CONTENT_LENGTH, redirect_status ? 0L : 1L);
}

bool HeaderTracker::redirect_body_framed() const {
  const auto length = content_length();
  return block_.chunked || (length && *length <= REDIRECT_BODY_LIMIT);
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
    if (!value.empty()) {
      block_.locations.emplace_back(value);
    }
  } else if (equals_ascii_ci(name, "transfer-encoding")) {
    block_.chunked = block_.chunked || ascii_lower(value).find("chunked") != std::string::npos;
  }
}

}  // namespace kobrethun::http
