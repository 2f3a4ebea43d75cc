#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>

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

// One GET through the test CA, the body handed to `write`; the response code, and the curl result.
std::pair<long, CURLcode> fetch(const std::string& url, const char* range, curl_write_callback write,
                                void* body, std::string* head = nullptr) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(curl, CURLOPT_CAINFO, testing::test_ca_pem_path().c_str());
  if (head) {
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, head);
  }
  if (range)
    curl_easy_setopt(curl, CURLOPT_RANGE, range);
  long status = 0;
  const CURLcode result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {status, result};
}

// A bundle and a feed folder under the build tree, served on ephemeral ports below /b/ and /f/.
MirrorOptions scratch_mirror(const char* name) {
  const fs::path root = fs::path(KOBRETHUN_BINARY_DIR) / name;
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
  return options;
}

// A range request to the bundle and a plain one to the feed (through the test CA), and the log.
TEST(Mirror, ServesBothDirectoriesAndLogsEachRequest) {
  MirrorOptions options = scratch_mirror("mirror-test");
  options.log = options.bundle_dir.parent_path() / "requests.log";
  Mirror mirror(options);

  const auto get = [](const std::string& url, const char* range) {
    std::string body;
    const auto [status, result] = fetch(url, range, &append, &body);
    EXPECT_EQ(result, CURLE_OK) << url;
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

struct Received {
  std::uint64_t bytes = 0;
  bool pattern = true;
};

size_t count_body(char* data, size_t size, size_t count, void* out) {
  auto& got = *static_cast<Received*>(out);
  const std::size_t n = size * count;
  got.pattern = got.pattern && std::string_view(data, n) == testing::pattern_bytes(got.bytes, n);
  got.bytes += n;
  // Enough to show the body goes on past any file of the bundle; the cut ends the transfer.
  return got.bytes >= (32u << 20) ? CURL_WRITEFUNC_ERROR : n;
}

// The endless file runs past every bundle file's size, with no length to wait for, from its
// first byte even when a retry asks for a range; the other files are served as before.
TEST(Mirror, ServesTheEndlessFileWithoutALengthWhateverTheRange) {
  MirrorOptions options = scratch_mirror("mirror-endless-test");
  options.endless_file = "big.tar.gz";
  Mirror mirror(options);

  for (const char* range : {static_cast<const char*>(nullptr), "1000-"}) {
    Received got;
    std::string head;
    const auto [status, result] =
        fetch(mirror.bundle_server().url("/b/big.tar.gz"), range, &count_body, &got, &head);
    EXPECT_EQ(result, CURLE_WRITE_ERROR);
    EXPECT_EQ(status, 200) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_GE(got.bytes, 32u << 20);
    EXPECT_TRUE(got.pattern);
  }
  std::string body;
  EXPECT_EQ(fetch(mirror.bundle_server().url("/b/SHA256SUMS"), nullptr, &append, &body).first, 200);
  EXPECT_EQ(body, "0123456789");

  options.endless_file = "../escape";
  EXPECT_THROW(Mirror{options}, std::runtime_error);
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
