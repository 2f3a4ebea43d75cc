/*
 * Runs http_get_text against local HTTP and HTTPS test servers. A success returns the status and
 * body, and each failure is tagged with the Stage where it happened: Request, Status or Body. The
 * tests also check that redirects are followed exactly as download_to_file follows them and that
 * same-host redirects reuse one connection. They check that a SharedTrustScope loads trust once
 * for its requests while each request trusts only its own config's extra CA.
 */
#include "runtime_installer/http/http_text.hpp"
#include "download_fixture.hpp"
#include "runtime_installer/flow/download.hpp"
#include "runtime_installer/http/trust_scope.hpp"

#include <gmock/gmock.h>

namespace kobrethun::testing {
namespace {

using ::testing::HasSubstr;
using Stage = HttpTextError::Stage;

TEST(HttpGetText, ReturnsStatusAndBodyOverTrustedHttps) {
  TestHttpServer server(TestHttpServer::Scheme::Https);
  const std::string sums = "abc  resolute-wsl-amd64.wsl\n";
  server.serve("/feed/SHA256SUMS", Body::bytes(sums));
  EngineConfig config;
  config.extra_ca_pem = test_ca_pem();

  const auto result = http_get_text(server.url("/feed/SHA256SUMS"), config);

  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, sums);
  // A text fetch asks for the whole resource and sends no Range header.
  EXPECT_EQ(server.requests().at(0).header("Range"), std::nullopt);
}

TEST(HttpGetText, EachFailureSaysWhereItHappened) {
  TestHttpServer server;
  // A 404 must fail at Status, and its text must carry the code. A connection cut after 10 of 5000
  // bytes, and a body one byte over HTTP_TEXT_LIMIT, must fail at Body.
  server.serve("/missing", Body::bytes(""), Behaviour{.status = 404});
  server.serve("/cut", Body::pattern(5000), Behaviour{.cut_after = 10});
  server.serve("/big", Body::pattern(HTTP_TEXT_LIMIT + 1));
  TestHttpServer secure(TestHttpServer::Scheme::Https);
  secure.serve("/x", Body::bytes("x"));

  const auto missing = http_get_text(server.url("/missing"));
  const auto cut = http_get_text(server.url("/cut"));
  const auto big = http_get_text(server.url("/big"));
  // No config is passed here, so the test CA is not trusted and the handshake fails at Request.
  // The host-less URL on the next line fails there too.
  const auto untrusted = http_get_text(secure.url("/x"));
  const auto bad_url = http_get_text("https://");

  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, Stage::Status);
  EXPECT_THAT(missing.error().text, HasSubstr("404"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().stage, Stage::Body);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().stage, Stage::Body);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().stage, Stage::Request);
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().stage, Stage::Request);
}

// Both kinds of request follow one redirect policy, whoever wrote the answer.
TEST(HttpGetText, FollowsExactlyTheRedirectsADownloadFollows) {
  TestHttpServer secure(TestHttpServer::Scheme::Https);
  secure.serve("/f", Body::pattern(3000));
  secure.serve("/loop", Body::bytes(""), Behaviour{.redirect_to = "/loop"});
  TestHttpServer plain;
  plain.serve("/f", Body::pattern(3000));
  const std::string head = "HTTP/1.1 302 Found\r\n";
  const std::string to_f = "Location: " + secure.url("/f") + "\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool followed;
  };
  // One Location is followed. A repeated or conflicting Location, or one pointing at plain HTTP,
  // is not followed. In the last two cases the server holds back a body after the headers: five
  // bytes against a Content-Length of 10, or with no framing at all. The redirect must still be
  // followed without waiting for that body.
  const std::vector<Case> cases = {
      {"one Location", head + to_f + "Content-Length: 0\r\n\r\n", true},
      {"two Locations", head + to_f + to_f + "Content-Length: 0\r\n\r\n", false},
      {"two different Locations", head + to_f + "Location: " + secure.url("/loop") + "\r\n\r\n",
       false},
      {"to plain HTTP", head + "Location: " + plain.url("/f") + "\r\nContent-Length: 0\r\n\r\n",
       false},
      {"body held back", head + to_f + "Content-Length: 10\r\n\r\nmoved", true},
      {"unframed body held back", head + to_f + "\r\nmoved", true},
  };
  EngineConfig config;
  config.extra_ca_pem = test_ca_pem();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kobrethun-http-text-redirects-" + std::to_string(::getpid()));
  std::atomic<bool> cancel{false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call gets its own server, so both meet the same raw answer on a fresh connection.
    HeldOpenServer for_text(c.answer);
    HeldOpenServer for_download(c.answer);
    const auto start = std::chrono::steady_clock::now();

    const auto text = http_get_text(for_text.url(), config);
    const auto downloaded = download_to_file(for_download.url(), dir / "f", [](auto&) {}, cancel,
                                             true, config);

    // A held redirect would keep either call for thirty seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(downloaded.has_value(), c.followed);
    // An unfollowed redirect may come back as a non-200 result rather than an error. Only when it
    // is an error must its stage be Request.
    EXPECT_EQ(text && text->status == 200, c.followed);
    if (c.followed) {
      ASSERT_TRUE(text) << text.error().text;
      EXPECT_EQ(text->body, pattern_bytes(0, 3000));
    } else if (!text) {
      EXPECT_EQ(text.error().stage, Stage::Request);
    }
    // The directory is cleared so the next case's download starts from an empty file.
    std::filesystem::remove_all(dir);
  }
  // The plain-HTTP target must never be contacted, even by the download.
  EXPECT_EQ(plain.request_count(), 0u);

  // The same limit: the first request and ten redirects.
  secure.clear_requests();
  const auto looped = http_get_text(secure.url("/loop"), config);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().text, "Maximum (10) redirects followed");
  // 11 requests means the first request plus ten redirects, after which libcurl's limit ends the
  // transfer with its own message.
  EXPECT_EQ(secure.request_count(), 11u);
}

TEST(HttpGetText, RedirectsToTheSameHostShareOneConnection) {
  // The server keeps connections open. /r1 leads through /r5 to /f, making six requests, and all
  // of them must travel over a single connection.
  TestHttpServer server(TestHttpServer::Scheme::Https, 0, TestHttpServer::Connections::KeptOpen);
  server.serve("/f", Body::bytes("sums"));
  for (int i = 1; i <= 5; ++i) {
    server.serve("/r" + std::to_string(i), Body::bytes(""),
                 Behaviour{.redirect_to = i == 5 ? "/f" : "/r" + std::to_string(i + 1)});
  }
  EngineConfig config;
  config.extra_ca_pem = test_ca_pem();

  const auto result = http_get_text(server.url("/r1"), config);

  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->body, "sums");
  EXPECT_EQ(server.request_count(), 6u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(SharedTrustScope, RequestsShareOneLoadAndTrustOnlyWhatTheirConfigSays) {
  TestHttpServer server(TestHttpServer::Scheme::Https);
  server.serve("/x", Body::bytes("x"));
  EngineConfig trusting;
  trusting.extra_ca_pem = test_ca_pem();
  {
    const SharedTrustScope scope(trusting);
    // The store is loaded lazily at the first handshake. The three requests then share that one
    // load, so the count is 1.
    EXPECT_EQ(scope.loads(), 0) << "loaded at the first handshake, not before";
    for (int i = 0; i < 3; ++i) {
      const auto result = http_get_text(server.url("/x"), trusting);
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(result->body, "x");
    }
    EXPECT_EQ(scope.loads(), 1);
    // Another config inside the scope does not borrow the scope's extra trust.
    const auto other = http_get_text(server.url("/x"), EngineConfig{});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().stage, Stage::Request);
  }
  // Without a scope each request loads its own store, and still verifies.
  EXPECT_TRUE(http_get_text(server.url("/x"), trusting));
  EXPECT_FALSE(http_get_text(server.url("/x"), EngineConfig{}));
}

}  // namespace
}  // namespace kobrethun::testing
