#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobrethun::http {

// A Content-Length value as the transfer's total: an optional '+' and decimal digits that fit
// in 64 bits, nothing else; absent otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Follows the header blocks of one request (redirects and interim answers each bring a new
// block) and remembers what the transfer needs from the last one.
class HeaderTracker {
 public:
  void attach_callbacks(CURL* curl);
  // For a caller that frames the final answer's body itself: libcurl ignores the length of every
  // answer but a redirect's, whose body it must see end for the connection to carry the next hop.
  void ignore_final_length() { ignore_final_length_ = true; }

  // True once the final answer's header block is complete: the status is known and the body,
  // if any, comes next. A redirect does not count.
  bool final_headers_complete() const { return block_.complete && !block_.interim; }
  // The header block is a complete redirect.
  bool redirected() const { return block_.complete && block_.is_redirect(); }
  // Its Location values with a value, in order: more than one is the caller's to refuse.
  const std::vector<std::string>& redirect_locations() const { return block_.locations; }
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
    std::vector<std::string> locations;
    std::optional<std::string> content_length;
    bool length_invalid = false;
    bool last_was_length = false;
    bool chunked = false;

    // Any 3xx answer that names a place to go.
    bool is_redirect() const { return status >= 300 && status < 400 && !locations.empty(); }
  };

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  // False when the transfer is to stop here.
  bool take_line(std::string_view line);
  void start_block(std::string_view status_line);
  // A redirect's body is waited for only when its length says where it ends.
  bool redirect_body_framed() const;
  void take_field(std::string_view name, std::string_view value);

  CURL* curl_ = nullptr;
  bool ignore_final_length_ = false;
  Block block_;
};

}  // namespace kobrethun::http
