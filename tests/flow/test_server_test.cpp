#include "download_fixture.hpp"
#include "runtime_installer/http/http_text.hpp"

#include <gmock/gmock.h>

namespace kobrethun::testing {
namespace {

using Stage = HttpTextError::Stage;
namespace fs = std::filesystem;

// Other suites serve bundles from a directory; only its files may come out.
TEST_F(DownloadTest, DirectoryServingGivesItsFilesOnly) {
  fs::create_directories(dir() / "bundle" / "sub");
  write_file(dir() / "bundle" / "SHA256SUMS", "sums\n");
  write_file(dir() / "bundle" / "sub" / "inner", "inner\n");
  write_file(dir() / "secret", "secret\n");
  TestHttpServer server;
  server.serve_directory("/b/", dir() / "bundle");

  const auto sums = http_get_text(server.url("/b/SHA256SUMS"));
  ASSERT_TRUE(sums) << sums.error().text;
  EXPECT_EQ(sums->body, "sums\n");
  for (const char* path : {"/b/missing", "/b/sub/inner", "/b/..%2Fsecret", "/b/", "/other"}) {
    SCOPED_TRACE(path);
    const auto refused = http_get_text(server.url(path));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, Stage::Status);
  }

  // Files are read per request, and a behaviour set on the prefix applies to all of them.
  write_file(dir() / "bundle" / "SHA256SUMS", "changed\n");
  EXPECT_EQ(http_get_text(server.url("/b/SHA256SUMS"))->body, "changed\n");
  server.set_behaviour("/b/", Behaviour{.status = 500});
  EXPECT_THAT(http_get_text(server.url("/b/SHA256SUMS")).error().text, ::testing::HasSubstr("500"));
  EXPECT_EQ(server.requests().back().path, "/b/SHA256SUMS");
}

}  // namespace
}  // namespace kobrethun::testing
