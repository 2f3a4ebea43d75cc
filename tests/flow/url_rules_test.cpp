/*
 * Table test of is_download_url_accepted, each URL tried with the loopback permission on and off.
 * As the cases expect, https URLs pass either way, while plain http passes only with the
 * permission and only when the host is exactly localhost or 127.0.0.1. The scheme's case matters,
 * a userinfo part makes the host what follows '@', and an '@' after a path, query or fragment
 * start leaves the host as it was.
 */
#include "runtime_installer/flow/url_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kobrethun {
namespace {

TEST(DownloadUrl, AcceptanceByScheme_LoopbackPermissionAndAuthority) {
  struct Case {
    const char* url;
    bool with_loopback;
    bool without_loopback;
  };
  const std::vector<Case> cases = {
      {"https://downloads.example/x", true, true},
      {"https://", true, true},
      {"HTTPS://downloads.example/x", false, false},
      {"http://downloads.example/x", false, false},
      {"http://127.0.0.1:8080/b/SHA256SUMS", true, false},
      {"http://127.0.0.1", true, false},
      {"http://localhost", true, false},
      {"http://localhost/b/x", true, false},
      {"HTTP://localhost/b/x", false, false},
      {"http://localhostx/", false, false},
      {"http://localhost.example/", false, false},
      {"http://127.0.0.10/", false, false},
      {"http://127.0.0.1.example/", false, false},
      {"http://localhost?x", false, false},
      // userinfo: the host is what follows '@'
      {"http://localhost:1@host.example/", false, false},
      {"http://127.0.0.1:@host.example", false, false},
      {"http://localhost:80?q=@x", true, false},
      {"http://localhost/a@b", true, false},
      {"http://localhost:80#@x", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_download_url_accepted(c.url, true), c.with_loopback);
    EXPECT_EQ(is_download_url_accepted(c.url, false), c.without_loopback);
  }
}

}  // namespace
}  // namespace kobrethun
