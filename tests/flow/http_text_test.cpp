#include "runtime_installer/http/http_text.hpp"
#include "download_fixture.hpp"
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
  EXPECT_EQ(server.requests().at(0).header("Range"), std::nullopt);
}

TEST(HttpGetText, EachFailureSaysWhereItHappened) {
  TestHttpServer server;
  server.serve("/missing", Body::bytes(""), Behaviour{.status = 404});
  server.serve("/cut", Body::pattern(5000), Behaviour{.cut_after = 10});
  server.serve("/big", Body::pattern(HTTP_TEXT_LIMIT + 1));
  TestHttpServer secure(TestHttpServer::Scheme::Https);
  secure.serve("/x", Body::bytes("x"));

  const auto missing = http_get_text(server.url("/missing"));
  const auto cut = http_get_text(server.url("/cut"));
  const auto big = http_get_text(server.url("/big"));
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

TEST(SharedTrustScope, RequestsShareOneLoadAndTrustOnlyWhatTheirConfigSays) {
  TestHttpServer server(TestHttpServer::Scheme::Https);
  server.serve("/x", Body::bytes("x"));
  EngineConfig trusting;
  trusting.extra_ca_pem = test_ca_pem();
  {
    const SharedTrustScope scope(trusting);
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
