#pragma once

#include <string_view>

namespace kobrethun {

// True for "http://127.0.0.1" or "http://localhost" alone or followed by ':' or '/', and with
// no '@' in the authority: "http://localhost:1@host.example/" names a remote host.
bool is_loopback_mirror_url(std::string_view url);

// What download_to_file accepts before it touches the disk.
bool is_download_url_accepted(std::string_view url, bool allow_loopback);

}  // namespace kobrethun
