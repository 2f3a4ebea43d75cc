#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "simhost/mirror.hpp"

namespace kobrethun::simhost {
namespace {

namespace fs = std::filesystem;

TEST(LoopbackEndpoint, AcceptsOnlyLoopbackUrlsOfTheScheme) {
  struct Case {
    const char* url;
    const char* scheme;
    std::optional<LoopbackEndpoint> expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18480/install/windows/runtime/1.3.5/", "http",
       LoopbackEndpoint{18480, "/install/windows/runtime/1.3.5/"}},
      {"https://localhost:443/feed/", "https", LoopbackEndpoint{443, "/feed/"}},
      {"https://127.0.0.1:18481/feed/", "http", std::nullopt},
      {"https://downloads.kobrethun.com/install/", "https", std::nullopt},
      {"http://127.0.0.1.evil:80/x/", "http", std::nullopt},
      {"http://127.0.0.1/x/", "http", std::nullopt},
      {"http://127.0.0.1:0/x/", "http", std::nullopt},
      {"http://127.0.0.1:65536/x/", "http", std::nullopt},
      {"http://127.0.0.1:80x/x/", "http", std::nullopt},
      {"http://127.0.0.1:80/x", "http", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loopback_endpoint(c.url, c.scheme), c.expected) << c.url;
}

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A range request to the bundle and a plain one to the feed (through the test CA), and the log.
TEST(Mirror, ServesBothDirectoriesAndLogsEachRequest) {
  const fs::path root = fs::path(KOBRETHUN_BINARY_DIR) / "mirror-test";
  fs::remove_all(root);
  fs::create_directories(root / "bundle");
  fs::create_directories(root / "feed");
  std::ofstream(root / "bundle" / "SHA256SUMS") << "0123456789";
  std::ofstream(root / "feed" / "SHA256SUMS") << "feed list\n";

  MirrorOptions options;
  options.bundle_dir = root / "bundle";
  options.feed_dir = root / "feed";
  options.bundle = {0, "/b/"};
  options.feed = {0, "/f/"};
  options.log = root / "requests.log";
  Mirror mirror(options);

  const auto get = [](const std::string& url, const char* range) {
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_CAINFO, testing::test_ca_pem_path().c_str());
    if (range)
      curl_easy_setopt(curl, CURLOPT_RANGE, range);
    long status = 0;
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << url;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return std::to_string(status) + " " + body;
  };
  EXPECT_EQ(get(mirror.bundle_server().url("/b/SHA256SUMS"), "4-"), "206 456789");
  EXPECT_EQ(get(mirror.feed_server().url("/f/SHA256SUMS"), nullptr), "200 feed list\n");
  EXPECT_EQ(get(mirror.bundle_server().url("/b/missing"), nullptr).substr(0, 3), "404");

  std::ifstream in(options.log);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str(),
            "http\tGET\t/b/SHA256SUMS\tbytes=4-\n"
            "https\tGET\t/f/SHA256SUMS\t-\n"
            "http\tGET\t/b/missing\t-\n");
}

TEST(Mirror, RefusesAPortThatIsTaken) {
  testing::TestHttpServer holder;
  MirrorOptions options;
  options.bundle = {holder.port(), "/b/"};
  options.feed = {0, "/f/"};
  EXPECT_THROW(Mirror{options}, std::runtime_error);
}

}  // namespace
}  // namespace kobrethun::simhost
