#include "runtime_installer/flow/url_rules.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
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

TEST(ContentLength, OnlyPlainUnsigned64BitDecimal) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"600000", 600000},
      {"+600000", 600000},
      {"0000123", 123},
      {"18446744073709551615", max},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"6 00", std::nullopt},
      {" 600", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"1\t2", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parse_content_length(value), expected);
  }
}

}  // namespace
}  // namespace kobrethun
