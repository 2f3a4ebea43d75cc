#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kobrethun::http {

// A Content-Length value as the transfer's total: an optional '+' and decimal digits that fit
// in 64 bits, nothing else; absent otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Follows the header blocks of one request (redirects and interim answers each bring a new
// block) and remembers what the transfer needs from the last one.
class HeaderTracker {
 public:
  void attach_callbacks(CURL* curl);
  // For a caller that follows redirects itself: the transfer ends as soon as a redirect's header
  // block is complete, whatever body the server means to send with it.
  void stop_at_redirects() { stop_at_redirects_ = true; }

  // True once the final answer's header block is complete: the status is known and the body,
  // if any, comes next. A redirect does not count.
  bool final_headers_complete() const { return block_.complete && !block_.interim; }
  // The Location of a redirect whose header block is complete.
  std::optional<std::string> redirect_location() const;
  long status() const { return block_.status; }
  // The block's Content-Length as a number (parse_content_length, surrounding blanks removed);
  // absent also when the block repeats it with another value or folds it over more lines, so no
  // order of the lines decides.
  std::optional<std::uint64_t> content_length() const;
  // The block names a chunked transfer coding, which frames the body instead of the length.
  bool chunked() const { return block_.chunked; }

 private:
  struct Block {
    bool complete = false;
    bool interim = false;
    long status = 0;
    std::optional<std::string> location;
    std::optional<std::string> content_length;
    bool length_invalid = false;
    bool last_was_length = false;
    bool chunked = false;

    // libcurl follows any 3xx answer that names a place to go.
    bool is_redirect() const { return status >= 300 && status < 400 && location; }
  };

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  // False when the transfer is to stop here.
  bool take_line(std::string_view line);
  void take_field(std::string_view name, std::string_view value);

  CURL* curl_ = nullptr;
  bool stop_at_redirects_ = false;
  Block block_;
};

}  // namespace kobrethun::http
