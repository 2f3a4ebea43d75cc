// Cancel: set before the call, between reads, during a stall and while a server keeps its answer
// back.
#include "download_fixture.hpp"
#include "flow/download_file.hpp"
#include "runtime_installer/flow/download.hpp"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kobrethun::testing {
namespace {

using ::testing::ElementsAre;
using D = ProgressEvent::Download;
namespace fs = std::filesystem;

TEST_F(DownloadTest, CancelSetBeforeTheCallStillSendsTheRequestAndOpensTheFile) {
  struct Case {
    const char* name;
    RangeMode ranges;
    std::string file_after;
  };
  // A 200 truncates before the first flag read; a 206 appends nothing.
  const std::vector<Case> cases = {
      {"200", RangeMode::Ignore, ""},
      {"206", RangeMode::Honour, pattern_bytes(0, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.serve("/f", Body::pattern(5000), Behaviour{.ranges = c.ranges});
    const fs::path target = dir() / c.name;
    write_file(target, pattern_bytes(0, 1000));
    cancel_ = true;

    const auto result = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EngineError{EngineError::Cancelled{}});
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(read_file(target), c.file_after);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(DownloadTest, CancelAfterSomeReadsKeepsTheBytesAndTheNextCallResumes) {
  TestHttpServer server;
  server.serve("/f", Body::pattern(300000));
  const fs::path target = dir() / "f";
  // The sink runs between reads: cancelling there stops before the next one.
  const ProgressSink cancel_on_first = [this](const ProgressEvent&) { cancel_ = true; };

  const auto cancelled = download_to_file(server.url("/f"), target, cancel_on_first, cancel_, true);

  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), EngineError{EngineError::Cancelled{}});
  EXPECT_TRUE(holds_pattern(target, DOWNLOAD_CHUNK));

  cancel_ = false;
  const auto resumed = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

  ASSERT_TRUE(resumed) << engine_error_message(resumed.error());
  EXPECT_EQ(*resumed, 300000u);
  EXPECT_TRUE(holds_pattern(target, 300000));
  EXPECT_EQ(server.requests().at(1).header("Range"), "bytes=65536-");
  EXPECT_THAT(events(), ElementsAre(D{300000, 131072, "f"}, D{300000, 300000, "f"}));
}

TEST_F(DownloadTest, CancelDuringAStallTakesEffectWithoutWaitingForBytes) {
  // A third of the body, then thirty seconds of silence: the cancel comes while the link is
  // silent.
  HeldOpenServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" +
                         pattern_bytes(0, 1000));
  const fs::path target = dir() / "f";
  std::chrono::steady_clock::time_point cancelled_at;
  // The file opens with the answer's first bytes (what has come is written when the call ends);
  // the cancel follows once it is there, however long a loaded machine took to get that far.
  std::jthread canceller([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(target) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled_at = std::chrono::steady_clock::now();
    cancel_ = true;
  });

  const auto cancelled = download_to_file(stalled.url(), target, recorder(), cancel_, true);
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();

  ASSERT_FALSE(cancelled);
  EXPECT_EQ(engine_error_message(cancelled.error()), "install cancelled by the operator");
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
  EXPECT_TRUE(holds_pattern(target, 1000)) << "the bytes received are kept";

  cancel_ = false;
  TestHttpServer server;
  server.serve("/f", Body::pattern(3000));
  const auto resumed = download_to_file(server.url("/f"), target, recorder(), cancel_, true);
  ASSERT_TRUE(resumed) << engine_error_message(resumed.error());
  EXPECT_TRUE(holds_pattern(target, 3000));
  EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=1000-");
}

TEST_F(DownloadTest, CancelWhileAServerKeepsItsAnswerBackEndsTheCall) {
  // A listening socket nobody accepts from: the request goes out and no answer ever comes.
  const platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/f";

  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cancelled_at = std::chrono::steady_clock::now();
    cancel_ = true;
  });
  const fs::path target = dir() / "f";
  const auto result = download_to_file(url, target, recorder(), cancel_, true);
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EngineError{EngineError::Cancelled{}});
  // The server would keep its answer back for ever.
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(target)) << "no answer, no file";
  EXPECT_TRUE(events().empty());
}

TEST_F(DownloadTest, CancelDuringARedirectChainEndsTheCallBeforeTheNextHop) {
  TestHttpServer secure(TestHttpServer::Scheme::Https);
  secure.serve("/loop", Body::bytes(""), Behaviour{.redirect_to = "/loop"});
  secure.serve("/a", Body::bytes(""), Behaviour{.redirect_to = "/b"});
  secure.serve("/b", Body::bytes(""), Behaviour{.redirect_to = "/c"});
  secure.serve("/c", Body::pattern(3000));
  // Each hop answers after a while, as a distant server would; Cancel comes with the second
  // request.
  std::atomic<int> requests{0};
  secure.on_request([&](const RecordedRequest&) {
    if (++requests == 2)
      cancel_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  });
  for (const char* start : {"/loop", "/a"}) {
    SCOPED_TRACE(start);
    secure.clear_requests();
    requests = 0;
    cancel_ = false;
    const fs::path target = dir() / "f";

    const auto result = download_to_file(secure.url(start), target, recorder(), cancel_, false,
                                         trusting_test_ca());

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EngineError{EngineError::Cancelled{}});
    EXPECT_EQ(secure.request_count(), 2u) << "no redirect followed after the cancel";
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace kobrethun::testing
