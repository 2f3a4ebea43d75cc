#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kobrethun {

// True for "http://127.0.0.1" or "http://localhost" alone or followed by ':' or '/', and with
// no '@' in the authority: "http://localhost:1@host.example/" names a remote host.
bool is_loopback_mirror_url(std::string_view url);

// What download_to_file accepts before it touches the disk.
bool is_download_url_accepted(std::string_view url, bool allow_loopback);

// A Content-Length value as the transfer's total: an optional '+' and decimal digits that fit
// in 64 bits, nothing else; absent otherwise. Beside the URL rules because, like them, it judges
// outside text before that text decides what a transfer does.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace kobrethun
