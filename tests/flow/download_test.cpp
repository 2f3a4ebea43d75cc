/*
 * Drives download_to_file against local HTTP and HTTPS test servers. For each outcome it checks
 * the returned byte count, the file left on disk, the progress events the fixture recorded and the
 * requests the server saw. Cases cover fresh and resumed downloads, servers that ignore or refuse
 * ranges, error statuses, cut transfers, certificate trust, redirects and their limit, local
 * failures and refused URLs. download_text pulls the detail text out of a download error so those
 * texts can be compared exactly. A last test fixes the order of bundle_file_names.
 */
#include "runtime_installer/flow/download.hpp"
#include "download_fixture.hpp"
#include "runtime_installer/setup/bundle_files.hpp"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace kobrethun::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using D = ProgressEvent::Download;
namespace fs = std::filesystem;

// Any error that is not a download error becomes a text no expected detail matches, so a wrong
// error kind shows up as a readable mismatch.
std::string download_text(const EngineError& error) {
  const auto* download = std::get_if<EngineError::Download>(&error.value);
  return download ? download->detail : "not a download error: " + engine_error_message(error);
}

// The expected events fall at 65536, then 327680 and 589824, each 262144 further, and last at the
// full 600000. With 1000-byte server writes, this shows the reporting steps follow byte counts,
// not reads.
TEST_F(DownloadTest, FreshFileStreamsInFullReadsAndAddsNoHeaderOfItsOwn) {
  TestHttpServer server;
  // Small server writes: the events must not depend on how the bytes arrive.
  server.serve("/f", Body::pattern(600000), Behaviour{.chunk_size = 1000});
  // Both parent directories are missing, so the download must create them.
  const fs::path target = dir() / "a" / "b" / "f";

  const auto result = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_EQ(*result, 600000u);
  EXPECT_TRUE(holds_pattern(target, 600000));
  EXPECT_THAT(events(), ElementsAre(D{600000, 65536, "f"}, D{600000, 327680, "f"},
                                    D{600000, 589824, "f"}, D{600000, 600000, "f"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
  // Each header sent must be one of these three, so neither Range nor any extra header may appear.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_THAT((std::vector<std::string>{"Host", "Accept", "User-Agent"}),
                ::testing::Contains(name));
  }
}

// 1000 bytes on disk give Range bytes=1000-. The server sends the other 500, and the single event
// counts 1500 of 1500, not 500.
TEST_F(DownloadTest, ResumesWithARangeRequestAndCountsTheResumedPart) {
  TestHttpServer server;
  server.serve("/f", Body::pattern(1500));
  const fs::path target = dir() / "f";
  write_file(target, pattern_bytes(0, 1000));

  const auto result = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_EQ(*result, 1500u);
  EXPECT_TRUE(holds_pattern(target, 1500));
  EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=1000-");
  EXPECT_THAT(events(), ElementsAre(D{1500, 1500, "f"})) << "the whole count, once";
}

// The 1000-byte file is larger than the 700-byte body. The server answers the range with the full
// body, which replaces the file rather than being appended after byte 1000.
TEST_F(DownloadTest, ServerIgnoringTheRangeReplacesThePartialFile) {
  TestHttpServer server;
  server.serve("/f", Body::pattern(700), Behaviour{.ranges = RangeMode::Ignore});
  const fs::path target = dir() / "f";
  write_file(target, std::string(1000, 'x'));

  const auto result = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_EQ(*result, 700u);
  EXPECT_TRUE(holds_pattern(target, 700));
  EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=1000-");
  EXPECT_THAT(events(), ElementsAre(D{700, 700, "f"}));
}

// The complete file asks for bytes=1000-, gets 416 and returns its 1000 bytes on disk. The absent
// target also gets 416 and returns 0 without being created.
TEST_F(DownloadTest, UnsatisfiableRangeReturnsTheSizeOnDiskAndTouchesNothing) {
  TestHttpServer server;
  // A complete file: the server that honours ranges finds nothing left to send.
  server.serve("/complete", Body::pattern(1000));
  // No file at all: this one answers 416 even without a range.
  server.serve("/always416", Body::pattern(1000), Behaviour{.ranges = RangeMode::Unsatisfiable});
  const fs::path complete = dir() / "complete";
  write_file(complete, pattern_bytes(0, 1000));
  const fs::path absent = dir() / "absent";
  cancel_ = true;  // never read on this path

  const auto resumed =
      download_to_file(server.url("/complete"), complete, recorder(), cancel_, true);
  const auto fresh = download_to_file(server.url("/always416"), absent, recorder(), cancel_, true);

  ASSERT_TRUE(resumed) << engine_error_message(resumed.error());
  EXPECT_EQ(*resumed, 1000u);
  EXPECT_TRUE(holds_pattern(complete, 1000));
  ASSERT_TRUE(fresh) << engine_error_message(fresh.error());
  EXPECT_EQ(*fresh, 0u);
  EXPECT_FALSE(fs::exists(absent));
  // The complete file still ends on its whole count; nothing was asked of the absent one.
  EXPECT_THAT(events(), ElementsAre(D{1000, 1000, "complete"}));
}

// 304 counts as an error alongside 404 and 500. For each, the partial file keeps its four bytes,
// the absent target is never created, and no event is recorded.
TEST_F(DownloadTest, ErrorStatusFailsWithoutOpeningTheFile) {
  for (const int status : {404, 500, 304}) {
    SCOPED_TRACE(status);
    TestHttpServer server;
    server.serve("/f", Body::pattern(100), Behaviour{.status = status});
    const fs::path partial = dir() / "partial";
    write_file(partial, "kept");
    const fs::path absent = dir() / "absent";

    const auto on_partial = download_to_file(server.url("/f"), partial, recorder(), cancel_, true);
    const auto on_absent = download_to_file(server.url("/f"), absent, recorder(), cancel_, true);

    ASSERT_FALSE(on_partial);
    EXPECT_EQ(download_text(on_partial.error()),
              "the server answered with HTTP " + std::to_string(status));
    EXPECT_EQ(engine_error_message(on_partial.error()),
              "download failed: the server answered with HTTP " + std::to_string(status));
    EXPECT_EQ(read_file(partial), "kept");
    ASSERT_FALSE(on_absent);
    EXPECT_FALSE(fs::exists(absent));
  }
  EXPECT_TRUE(events().empty());
}

// "old content" is 11 bytes, so a range from byte 11 is asked for. The server ignores it and sends
// an empty 200 body, which truncates the file to nothing and yields one event of 0 of 0.
TEST_F(DownloadTest, EmptyBodyLeavesAnEmptyFileAndOneEvent) {
  TestHttpServer server;
  server.serve("/empty", Body::bytes(""), Behaviour{.ranges = RangeMode::Ignore});
  const fs::path target = dir() / "f";
  write_file(target, "old content");

  const auto result = download_to_file(server.url("/empty"), target, recorder(), cancel_, true);

  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_EQ(*result, 0u);
  EXPECT_EQ(read_file(target), "");
  EXPECT_THAT(events(), ElementsAre(D{0, 0, "f"}));
}

// The server stops after 100000 of 200000 bytes. Every received byte stays on disk, and only the
// 65536 event is recorded, since the next step, 327680, lies beyond the cut. The second call
// restores normal behaviour and resumes from byte 100000 to the full 200000.
TEST_F(DownloadTest, CutTransferKeepsEveryByteReceivedAndResumes) {
  TestHttpServer server;
  server.serve("/f", Body::pattern(200000), Behaviour{.cut_after = 100000});
  const fs::path target = dir() / "f";

  const auto cut = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

  ASSERT_FALSE(cut);
  EXPECT_THAT(download_text(cut.error()), StartsWith("the download transfer failed: "));
  EXPECT_TRUE(holds_pattern(target, 100000));
  EXPECT_THAT(events(), ElementsAre(D{200000, 65536, "f"}));

  server.set_behaviour("/f", Behaviour{});
  const auto resumed = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

  ASSERT_TRUE(resumed) << engine_error_message(resumed.error());
  EXPECT_EQ(*resumed, 200000u);
  EXPECT_TRUE(holds_pattern(target, 200000));
}

// Five 4000-byte writes come 20 ms apart. 20000 stays under the first 65536 step, so the only
// event is the final count.
TEST_F(DownloadTest, SlowServerStillCompletes) {
  TestHttpServer server;
  server.serve("/f", Body::pattern(20000),
               Behaviour{.chunk_size = 4000, .chunk_delay = std::chrono::milliseconds(20)});
  const auto result = download_to_file(server.url("/f"), dir() / "f", recorder(), cancel_, true);
  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_EQ(*result, 20000u);
  EXPECT_THAT(events(), ElementsAre(D{20000, 20000, "f"}));
}

TEST_F(DownloadTest, HttpsIsTrustedOnlyThroughTheConfiguredCa) {
  TestHttpServer server(TestHttpServer::Scheme::Https);
  server.serve("/image.wsl", Body::pattern(70000));

  const auto untrusted =
      download_to_file(server.url("/image.wsl"), dir() / "untrusted", recorder(), cancel_, false);
  const auto trusted = download_to_file(server.url("/image.wsl"), dir() / "trusted", recorder(),
                                        cancel_, false, trusting_test_ca());

  ASSERT_FALSE(untrusted);
  EXPECT_THAT(download_text(untrusted.error()), StartsWith("the HTTPS request failed: "));
  EXPECT_FALSE(fs::exists(dir() / "untrusted"));
  ASSERT_TRUE(trusted) << engine_error_message(trusted.error());
  EXPECT_EQ(*trusted, 70000u);
  EXPECT_TRUE(holds_pattern(dir() / "trusted", 70000));
}

// The downgrade is refused even with allow_loopback true: the plain server sees no request and no
// file appears.
TEST_F(DownloadTest, RedirectsAreFollowedOverHttpsOnly) {
  TestHttpServer secure(TestHttpServer::Scheme::Https);
  secure.serve("/new", Body::pattern(3000));
  secure.serve("/old", Body::bytes(""), Behaviour{.redirect_to = secure.url("/new")});
  TestHttpServer plain;
  plain.serve("/new", Body::pattern(3000));
  secure.serve("/to-plain", Body::bytes(""), Behaviour{.redirect_to = plain.url("/new")});

  const auto followed = download_to_file(secure.url("/old"), dir() / "followed", recorder(),
                                         cancel_, false, trusting_test_ca());
  const auto downgraded = download_to_file(secure.url("/to-plain"), dir() / "downgraded",
                                           recorder(), cancel_, true, trusting_test_ca());

  ASSERT_TRUE(followed) << engine_error_message(followed.error());
  EXPECT_TRUE(holds_pattern(dir() / "followed", 3000));
  ASSERT_FALSE(downgraded);
  EXPECT_THAT(download_text(downgraded.error()), StartsWith("the HTTPS request failed: "));
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir() / "downgraded"));
}

// Each redirect status is tried against a file already holding 1000 bytes. The relative "new" from
// /b/old resolves to /b/new, both requests carry bytes=1000-, and the 2000 remaining bytes
// complete the 3000.
TEST_F(DownloadTest, EveryAnswerLibcurlWouldFollowIsFollowedWithItsRange) {
  TestHttpServer secure(TestHttpServer::Scheme::Https);
  secure.serve("/b/new", Body::pattern(3000));
  for (const int status : {300, 301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // A relative target, resolved against the URL that answered.
    secure.serve("/b/old", Body::bytes(""), Behaviour{.status = status, .redirect_to = "new"});
    // secure serves every status in turn, so its request log is emptied each time.
    secure.clear_requests();
    const fs::path target = dir() / std::to_string(status);
    write_file(target, pattern_bytes(0, 1000));

    const auto result = download_to_file(secure.url("/b/old"), target, recorder(), cancel_, false,
                                         trusting_test_ca());

    ASSERT_TRUE(result) << engine_error_message(result.error());
    EXPECT_EQ(*result, 3000u);
    EXPECT_TRUE(holds_pattern(target, 3000));
    const auto requests = secure.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/b/new");
    for (const auto& request : requests) {
      EXPECT_EQ(request.header("Range"), "bytes=1000-");
    }
  }
}

// /r1 through /r5 chain to /f, making six requests, and the kept-open server must see them all on
// one connection.
TEST_F(DownloadTest, RedirectsToTheSameHostShareOneConnection) {
  TestHttpServer secure(TestHttpServer::Scheme::Https, 0,
                        TestHttpServer::Connections::KeptOpen);
  secure.serve("/f", Body::pattern(4096));
  for (int i = 1; i <= 5; ++i) {
    secure.serve("/r" + std::to_string(i), Body::bytes(""),
                 Behaviour{.redirect_to = i == 5 ? "/f" : "/r" + std::to_string(i + 1)});
  }

  const auto result = download_to_file(secure.url("/r1"), dir() / "f", recorder(), cancel_, false,
                                       trusting_test_ca());

  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_TRUE(holds_pattern(dir() / "f", 4096));
  EXPECT_EQ(secure.request_count(), 6u);
  EXPECT_EQ(secure.connection_count(), 1u);
}

// /loop redirects to itself, so the download fails once the redirect limit is passed and leaves no
// file.
TEST_F(DownloadTest, RedirectsStopAtLibcurlsLimit) {
  TestHttpServer secure(TestHttpServer::Scheme::Https);
  secure.serve("/loop", Body::bytes(""), Behaviour{.redirect_to = "/loop"});

  const auto result = download_to_file(secure.url("/loop"), dir() / "f", recorder(), cancel_, false,
                                       trusting_test_ca());

  ASSERT_FALSE(result);
  EXPECT_THAT(download_text(result.error()), StartsWith("the HTTPS request failed: "));
  // The first request and ten redirects followed, as libcurl counts them.
  EXPECT_EQ(secure.request_count(), 11u);
  EXPECT_FALSE(fs::exists(dir() / "f"));
}

// A parent that is a regular file fails directory creation, and the bad PEM fails client setup,
// both before any request. The directory target fails only when the file is opened, after its
// request.
TEST_F(DownloadTest, LocalFailuresHaveTheirOwnTexts) {
  TestHttpServer server;
  server.serve("/f", Body::pattern(100));
  write_file(dir() / "plain-file", "x");
  fs::create_directories(dir() / "a-directory");
  EngineConfig bad_ca;
  bad_ca.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";

  const auto no_dir =
      download_to_file(server.url("/f"), dir() / "plain-file" / "f", recorder(), cancel_, true);
  const auto no_open =
      download_to_file(server.url("/f"), dir() / "a-directory", recorder(), cancel_, true);
  const auto no_client =
      download_to_file(server.url("/f"), dir() / "f", recorder(), cancel_, true, bad_ca);

  ASSERT_FALSE(no_dir);
  EXPECT_EQ(download_text(no_dir.error()), "the download directory cannot be created");
  ASSERT_FALSE(no_open);
  EXPECT_EQ(download_text(no_open.error()), "the download file cannot be opened");
  ASSERT_FALSE(no_client);
  EXPECT_THAT(download_text(no_client.error()), StartsWith("the HTTP client cannot start: "));
  // Only the directory target got as far as a request.
  EXPECT_EQ(server.request_count(), 1u);
}

// The server is destroyed at the end of this block, so nothing it ran still listens at the URL.
TEST_F(DownloadTest, NoServerMeansTheRequestFailed) {
  std::string url;
  {
    TestHttpServer gone;
    url = gone.url("/f");
  }
  const auto result = download_to_file(url, dir() / "sub" / "f", recorder(), cancel_, true);
  ASSERT_FALSE(result);
  EXPECT_THAT(download_text(result.error()), StartsWith("the HTTPS request failed: "));
  // "onnect" matches the connection failure text whether it is capitalised or not.
  EXPECT_THAT(download_text(result.error()), HasSubstr("onnect"));
  // The parent directory is created before the request, so it stays although the file never
  // appears.
  EXPECT_TRUE(fs::is_directory(dir() / "sub"));
  EXPECT_FALSE(fs::exists(dir() / "sub" / "f"));
}

TEST_F(DownloadTest, RefusedUrlsTouchNeitherDiskNorNetwork) {
  TestHttpServer server;
  server.serve("/f", Body::pattern(100));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    bool allow_loopback;
  };
  const std::vector<Case> cases = {
      {"HTTPS://127.0.0.1:" + port + "/f", true},
      {"http://127.0.0.1:" + port + "/f", false},
      {"http://localhostx:" + port + "/f", true},
      {"http://127.0.0.10:" + port + "/f", true},
      // The authority's host is the part after '@': this would reach 127.0.0.1.
      {"http://localhost:1@127.0.0.1:" + port + "/f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const fs::path target = dir() / "never" / "f";
    const auto result = download_to_file(c.url, target, recorder(), cancel_, c.allow_loopback);
    ASSERT_FALSE(result);
    EXPECT_EQ(download_text(result.error()),
              "the download URL is not HTTPS; the installer refuses plain HTTP");
    EXPECT_FALSE(fs::exists(dir() / "never"));
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Fixes the names and the order in which the bundle's five files are downloaded.
TEST(BundleFileNames, FiveFilesInDownloadOrder) {
  EXPECT_THAT(bundle_file_names(),
              ElementsAre("kobrethun-1.3.5.tar.gz", "SHA256SUMS", "SHA256SUMS.asc", "manifest.json",
                          "manifest.json.asc"));
}

}  // namespace
}  // namespace kobrethun::testing
