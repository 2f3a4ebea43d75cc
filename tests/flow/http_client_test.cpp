// Where the HTTP client's trust comes from under each TLS backend of libcurl.
#include "http/http_client.hpp"
#include "runtime_installer/http/trust_scope.hpp"
#include "test_http_server.hpp"

#include <gtest/gtest.h>

namespace kobrethun::testing {
namespace {

using http::HttpClient;
using http::TrustSource;

TEST(HttpClientTrust, OnlyLibcurlOnOpenSslTakesTheSharedStore) {
  const std::vector<std::pair<curl_sslbackend, TrustSource>> cases = {
      {CURLSSLBACKEND_OPENSSL, TrustSource::SharedStore},
      {CURLSSLBACKEND_SCHANNEL, TrustSource::Backend},
      {CURLSSLBACKEND_GNUTLS, TrustSource::Backend},
      {CURLSSLBACKEND_WOLFSSL, TrustSource::Backend},
      {CURLSSLBACKEND_MBEDTLS, TrustSource::Backend},
      {CURLSSLBACKEND_SECURETRANSPORT, TrustSource::Backend},
      {CURLSSLBACKEND_NONE, TrustSource::Backend},
  };
  for (const auto& [backend, source] : cases) {
    SCOPED_TRACE(static_cast<int>(backend));
    EXPECT_EQ(http::trust_source(backend), source);
  }
  // Debian's libcurl, asked at run time.
  EXPECT_EQ(http::tls_backend(), CURLSSLBACKEND_OPENSSL);
}

// Fetches url with a client of that trust; true when the transfer succeeds.
bool fetches(const std::string& url, const EngineConfig& config, TrustSource trust) {
  auto client = HttpClient::create(config, trust);
  EXPECT_TRUE(client) << client.error();
  if (!client) {
    return false;
  }
  curl_easy_setopt(client->handle(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      client->handle(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  return curl_easy_perform(client->handle()) == CURLE_OK;
}

TEST(HttpClientTrust, ClientLeavingTrustToTheBackendUsesNoSharedStore) {
  TestHttpServer server(TestHttpServer::Scheme::Https);
  server.serve("/x", Body::bytes("x"));
  EngineConfig trusting;
  trusting.extra_ca_pem = test_ca_pem();
  const SharedTrustScope scope(trusting);

  // The extra CA reaches the backend as its CA bundle; nothing touches the shared store.
  EXPECT_TRUE(fetches(server.url("/x"), trusting, TrustSource::Backend));
  EXPECT_FALSE(fetches(server.url("/x"), EngineConfig{}, TrustSource::Backend));
  EXPECT_EQ(scope.loads(), 0);

  EXPECT_TRUE(fetches(server.url("/x"), trusting, TrustSource::SharedStore));
  EXPECT_EQ(scope.loads(), 1);
}

TEST(HttpClientTrust, UnreadableExtraCaStopsEitherClient) {
  EngineConfig bad;
  bad.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  for (const TrustSource trust : {TrustSource::SharedStore, TrustSource::Backend}) {
    const auto client = HttpClient::create(bad, trust);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "the extra CA certificates cannot be read");
  }
}

}  // namespace
}  // namespace kobrethun::testing
