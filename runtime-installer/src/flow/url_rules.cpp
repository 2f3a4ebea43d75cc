// What the downloader accepts from outside before any transfer: the URL.
#include "runtime_installer/flow/url_rules.hpp"

namespace kobrethun {

bool is_loopback_mirror_url(std::string_view url) {
  for (const std::string_view prefix : {"http://127.0.0.1", "http://localhost"}) {
    if (!url.starts_with(prefix)) {
      continue;
    }
    const std::string_view rest = url.substr(prefix.size());
    if (!rest.empty() && rest.front() != ':' && rest.front() != '/') {
      return false;
    }
    const std::string_view after_scheme = url.substr(std::string_view("http://").size());
    const std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
    return authority.find('@') == std::string_view::npos;
  }
  return false;
}

bool is_download_url_accepted(std::string_view url, bool allow_loopback) {
  return url.starts_with("https://") || (allow_loopback && is_loopback_mirror_url(url));
}

}  // namespace kobrethun
