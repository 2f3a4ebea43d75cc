#include "runtime_installer/download.hpp"
#include "download_fixture.hpp"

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

// Yields a download error's detail, or a marked text carrying the full message for any other kind,
// so a wrong error kind shows up in the failed expectation.
std::string download_text(const EngineError& error) {
  const auto* download = std::get_if<EngineError::Download>(&error.value);
  return download ? download->detail : "not a download error: " + engine_error_message(error);
}

// Answers one request with a fixed text and then keeps the connection open, as a keep-alive
// server does, for up to ten seconds.
class HeldOpenServer {
 public:
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
  // back for url().
  explicit HeldOpenServer(std::string answer) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The thread serves one connection: it reads until the blank line that ends the headers, sends
    // the whole answer with MSG_NOSIGNAL so a vanished client gives an error return instead of a
    // SIGPIPE, then holds the socket until the destructor sets done_ or ten seconds pass.
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0)
        return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
          break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      std::unique_lock lock(mutex_);
      done_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; });
      ::close(client);
    });
  }
  // done_ is set under the mutex before the notify, so the waiting thread cannot miss it; shutting
  // the listener down lets an accept that never got a client return, so the join does not hang.
  ~HeldOpenServer() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f"; }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

TEST_F(DownloadTest, FreshFileStreamsInFullReadsAndAddsNoHeaderOfItsOwn) {
  TestHttpServer server;
  // Small server writes: the events must not depend on how the bytes arrive.
  server.serve("/f", Body::pattern(600000), Behaviour{.chunk_size = 1000});
  const fs::path target = dir() / "a" / "b" / "f";

  const auto result = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_EQ(*result, 600000u);
  EXPECT_TRUE(holds_pattern(target, 600000));
  // The events fall after 1, 5 and 9 reads of 65536 bytes (65536, 327680, 589824) and once at the
  // end with 600000, even though the server writes in pieces of 1000 bytes.
  EXPECT_THAT(events(), ElementsAre(D{600000, 65536, "f"}, D{600000, 327680, "f"},
                                    D{600000, 589824, "f"}, D{600000, 600000, "f"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
  // Every header sent must be one of Host, Accept and User-Agent, so a fresh download carries no
  // Range or other extra header.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_THAT((std::vector<std::string>{"Host", "Accept", "User-Agent"}),
                ::testing::Contains(name));
  }
}

TEST_F(DownloadTest, ResumesWithARangeRequestAndCountsTheResumedPart) {
  TestHttpServer server;
  server.serve("/f", Body::pattern(1500));
  const fs::path target = dir() / "f";
  // 1000 correct bytes are on disk; the server sends the remaining 500 after the Range request,
  // and the result and both events count the bytes already there: 1000 + 500 = 1500.
  write_file(target, pattern_bytes(0, 1000));

  const auto result = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_EQ(*result, 1500u);
  EXPECT_TRUE(holds_pattern(target, 1500));
  EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=1000-");
  EXPECT_THAT(events(), ElementsAre(D{1500, 1500, "f"}, D{1500, 1500, "f"}));
}

TEST_F(DownloadTest, ServerIgnoringTheRangeReplacesThePartialFile) {
  TestHttpServer server;
  server.serve("/f", Body::pattern(700), Behaviour{.ranges = RangeMode::Ignore});
  const fs::path target = dir() / "f";
  // The 1000 bytes of 'x' would be wrong if kept; the 200 answer to the Range request must replace
  // them with the 700-byte body rather than append.
  write_file(target, std::string(1000, 'x'));

  const auto result = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_EQ(*result, 700u);
  EXPECT_TRUE(holds_pattern(target, 700));
  EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=1000-");
  EXPECT_THAT(events(), ElementsAre(D{700, 700, "f"}, D{700, 700, "f"}));
}

TEST_F(DownloadTest, UnsatisfiableRangeReturnsTheSizeOnDiskAndTouchesNothing) {
  TestHttpServer server;
  // A complete file: the server that honours ranges finds nothing left to send.
  server.serve("/complete", Body::pattern(1000));
  // No file at all: this one answers 416 even without a range.
  server.serve("/always416", Body::pattern(1000), Behaviour{.ranges = RangeMode::Unsatisfiable});
  const fs::path complete = dir() / "complete";
  write_file(complete, pattern_bytes(0, 1000));
  const fs::path absent = dir() / "absent";
  // The 416 answer comes before any read, so even a set cancel flag stops neither call.
  cancel_ = true;  // never read on this path

  const auto resumed =
      download_to_file(server.url("/complete"), complete, recorder(), cancel_, true);
  // With no file the client sends no Range, still gets 416, and reports 0 bytes without creating
  // the file.
  const auto fresh = download_to_file(server.url("/always416"), absent, recorder(), cancel_, true);

  ASSERT_TRUE(resumed) << engine_error_message(resumed.error());
  EXPECT_EQ(*resumed, 1000u);
  EXPECT_TRUE(holds_pattern(complete, 1000));
  ASSERT_TRUE(fresh) << engine_error_message(fresh.error());
  EXPECT_EQ(*fresh, 0u);
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_TRUE(events().empty());
}

TEST_F(DownloadTest, ErrorStatusFailsWithoutOpeningTheFile) {
  // 304 counts as a failure here, like 404 and 500, and neither the existing partial file nor the
  // missing one is touched.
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

TEST_F(DownloadTest, EmptyBodyLeavesAnEmptyFileAndOneEvent) {
  TestHttpServer server;
  // Ignoring ranges makes the server answer 200, so the 11-byte old file is truncated to zero and
  // a single event reports 0 of 0.
  server.serve("/empty", Body::bytes(""), Behaviour{.ranges = RangeMode::Ignore});
  const fs::path target = dir() / "f";
  write_file(target, "old content");

  const auto result = download_to_file(server.url("/empty"), target, recorder(), cancel_, true);

  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_EQ(*result, 0u);
  EXPECT_EQ(read_file(target), "");
  EXPECT_THAT(events(), ElementsAre(D{0, 0, "f"}));
}

// A total appears only for plain digits, with or without a leading plus, that fit in 64 bits;
// anything else leaves it empty. The body is 2000 bytes in every case, so the result never depends
// on the header.
TEST_F(DownloadTest, TotalComesOnlyFromAStrictContentLength) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::optional<std::uint64_t> total;
    std::uint64_t size = 2000;
  };
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"absent", {.length = LengthMode::Omit}, std::nullopt},
      {"plus sign", {.length = LengthMode::Custom, .custom_length = "+2000"}, 2000},
      {"trailing text",
       {.length = LengthMode::Custom, .custom_length = "2000 bytes"},
       std::nullopt},
      {"hexadecimal", {.length = LengthMode::Custom, .custom_length = "0x7d0"}, std::nullopt},
      {"minus sign", {.length = LengthMode::Custom, .custom_length = "-5"}, std::nullopt},
      {"blank between digits",
       {.length = LengthMode::Custom, .custom_length = "20 00"},
       std::nullopt},
      // Past 2^63 the client stops trusting the length and reads to the connection's end.
      {"largest", {.length = LengthMode::Custom, .custom_length = "18446744073709551615"}, max},
      {"overflow",
       {.length = LengthMode::Custom, .custom_length = "18446744073709551616"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    Behaviour behaviour = c.behaviour;
    // Ranges are ignored so every case gets a full 200 answer, and each case writes its own file,
    // named after it, so no case resumes another.
    behaviour.ranges = RangeMode::Ignore;
    server.serve("/f", Body::pattern(2000), behaviour);
    const fs::path target = dir() / c.name;
    // Events from earlier cases stay in the recorder; only those past index before, from this
    // call, are checked.
    const std::size_t before = events().size();

    const auto result = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

    ASSERT_TRUE(result) << engine_error_message(result.error());
    EXPECT_EQ(*result, c.size);
    EXPECT_TRUE(holds_pattern(target, c.size));
    ASSERT_GT(events().size(), before);
    for (std::size_t i = before; i < events().size(); ++i) {
      EXPECT_EQ(events()[i].total, c.total);
    }
  }
}

TEST_F(DownloadTest, KeepAliveServerEndsTheBodyByItsLength) {
  struct Case {
    const char* name;
    std::string answer;
    std::string existing;
    std::uint64_t result;
    std::string file_after;
  };
  const std::string body = pattern_bytes(0, 2000);
  // Each answer ends exactly at its Content-Length while the server keeps the connection open, so
  // only the length can end the body. In the 206 case 2000 bytes follow a length of 1000: the
  // client takes 1000 and appends them to the 500 on disk, 1500 in all. The 416 case leaves "old"
  // as it is and returns its 3 bytes; the empty 200 case truncates it.
  const std::vector<Case> cases = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + body, "", 2000, body},
      {"206", "HTTP/1.1 206 Partial Content\r\nContent-Length: 1000\r\n\r\n" + body,
       body.substr(0, 500), 1500, body.substr(0, 500) + body.substr(0, 1000)},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "old", 0, ""},
      {"416", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", "old", 3, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldOpenServer server(c.answer);
    const fs::path target = dir() / c.name;
    // An empty existing value means no file, so the 200 case starts fresh.
    if (!c.existing.empty())
      write_file(target, c.existing);
    const auto start = std::chrono::steady_clock::now();

    const auto result = download_to_file(server.url(), target, recorder(), cancel_, true);

    // Waiting for the server to close would take its ten seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(result) << engine_error_message(result.error());
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(read_file(target), c.file_after);
  }
}

TEST_F(DownloadTest, ResumedTotalSaturatesInsteadOfWrapping) {
  TestHttpServer server;
  // The maximum length plus the 1000 bytes already on disk would wrap to 999 in 64 bits; the last
  // event must report the maximum instead.
  server.serve("/f", Body::pattern(1500),
               Behaviour{.length = LengthMode::Custom, .custom_length = "18446744073709551615"});
  const fs::path target = dir() / "f";
  write_file(target, pattern_bytes(0, 1000));

  const auto result = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_EQ(*result, 1500u);
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back(), (D{std::numeric_limits<std::uint64_t>::max(), 1500, "f"}));
}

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

    // The call fails with Cancelled rather than reporting the bytes already on disk.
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

  // This sink records nothing, so events() below holds only the second call's events.
  const auto cancelled = download_to_file(server.url("/f"), target, cancel_on_first, cancel_, true);

  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), EngineError{EngineError::Cancelled{}});
  // The first event comes after the first 65536-byte read, so exactly one chunk is on disk when
  // the cancel stops the next read.
  EXPECT_TRUE(holds_pattern(target, DOWNLOAD_CHUNK));

  cancel_ = false;
  const auto resumed = download_to_file(server.url("/f"), target, recorder(), cancel_, true);

  ASSERT_TRUE(resumed) << engine_error_message(resumed.error());
  EXPECT_EQ(*resumed, 300000u);
  EXPECT_TRUE(holds_pattern(target, 300000));
  // The resume asks from byte 65536; its first read adds another 65536 for 131072, then the last
  // event reports all 300000.
  EXPECT_EQ(server.requests().at(1).header("Range"), "bytes=65536-");
  EXPECT_THAT(events(), ElementsAre(D{300000, 131072, "f"}, D{300000, 300000, "f"}));
}

TEST_F(DownloadTest, CancelDuringAStallTakesEffectWithoutWaitingForBytes) {
  TestHttpServer server;
  // 1000 bytes every two seconds: the cancel comes while the link is silent.
  server.serve("/f", Body::pattern(3000),
               Behaviour{.chunk_size = 1000, .chunk_delay = std::chrono::seconds(2)});
  const fs::path target = dir() / "f";
  std::jthread canceller;
  std::chrono::steady_clock::time_point cancelled_at;
  std::once_flag first_request;
  // The canceller starts with the first request, so its 2.7 s count from the moment the body
  // begins; call_once keeps the resume's request from starting a second one.
  server.on_request([&](const RecordedRequest&) {
    std::call_once(first_request, [&] {
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2700));
        cancelled_at = std::chrono::steady_clock::now();
        cancel_ = true;
      });
    });
  });

  const auto cancelled = download_to_file(server.url("/f"), target, recorder(), cancel_, true);
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();

  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), EngineError{EngineError::Cancelled{}});
  // Returning within one second of the cancel shows the flag is seen while no bytes arrive, with
  // the next chunk still up to two seconds away.
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(1));
  const auto kept = fs::file_size(target);
  EXPECT_GT(kept, 0u) << "the bytes received are kept";
  EXPECT_LT(kept, 3000u);
  EXPECT_TRUE(holds_pattern(target, kept));

  cancel_ = false;
  // Default behaviour drops the two-second pauses so the resume finishes quickly; its Range must
  // start exactly at the bytes kept.
  server.set_behaviour("/f", Behaviour{});
  const auto resumed = download_to_file(server.url("/f"), target, recorder(), cancel_, true);
  ASSERT_TRUE(resumed) << engine_error_message(resumed.error());
  EXPECT_TRUE(holds_pattern(target, 3000));
  EXPECT_EQ(server.requests().at(1).header("Range"), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(DownloadTest, CancelWhileAServerKeepsItsAnswerBackEndsTheCall) {
  // A listening socket nobody accepts from: the request goes out and no answer ever comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With a backlog the system completes the connection without an accept, so the client can send
  // its request and then waits for an answer that never comes.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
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
  ::close(listener);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EngineError{EngineError::Cancelled{}});
  EXPECT_LT(returned_at - cancelled_at, std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(target)) << "no answer, no file";
  EXPECT_TRUE(events().empty());
}

TEST_F(DownloadTest, CutTransferKeepsEveryByteReceivedAndResumes) {
  TestHttpServer server;
  // The server drops the connection after 100000 of 200000 bytes; by then only the event after the
  // first 65536-byte read was due, and all 100000 received bytes stay on disk for the resume.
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

TEST_F(DownloadTest, SlowServerStillCompletes) {
  TestHttpServer server;
  // 4000 bytes every 20 ms still yields a fast server's events: one when the read reaches 20000
  // and one at the end.
  server.serve("/f", Body::pattern(20000),
               Behaviour{.chunk_size = 4000, .chunk_delay = std::chrono::milliseconds(20)});
  const auto result = download_to_file(server.url("/f"), dir() / "f", recorder(), cancel_, true);
  ASSERT_TRUE(result) << engine_error_message(result.error());
  EXPECT_EQ(*result, 20000u);
  EXPECT_THAT(events(), ElementsAre(D{20000, 20000, "f"}, D{20000, 20000, "f"}));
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

TEST_F(DownloadTest, RedirectsAreFollowedOverHttpsOnly) {
  TestHttpServer secure(TestHttpServer::Scheme::Https);
  secure.serve("/new", Body::pattern(3000));
  secure.serve("/old", Body::bytes(""), Behaviour{.redirect_to = secure.url("/new")});
  TestHttpServer plain;
  plain.serve("/new", Body::pattern(3000));
  // This redirect points to a plain-HTTP loopback URL; even with loopback allowed it is refused,
  // and the plain server never sees a request.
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

TEST_F(DownloadTest, LocalFailuresHaveTheirOwnTexts) {
  TestHttpServer server;
  server.serve("/f", Body::pattern(100));
  write_file(dir() / "plain-file", "x");
  fs::create_directories(dir() / "a-directory");
  EngineConfig bad_ca;
  // A PEM block whose body is not base64 makes the HTTP client fail to start.
  bad_ca.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";

  // A plain file in the path makes directory creation fail. Directory creation and client start
  // both fail before any request, while opening the file fails only after the answer, hence one
  // request in all.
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

TEST_F(DownloadTest, NoServerMeansTheRequestFailed) {
  std::string url;
  {
    // The server is destroyed at the end of this block, so its port has no listener when the
    // download runs.
    TestHttpServer gone;
    url = gone.url("/f");
  }
  const auto result = download_to_file(url, dir() / "sub" / "f", recorder(), cancel_, true);
  ASSERT_FALSE(result);
  EXPECT_THAT(download_text(result.error()), StartsWith("the HTTPS request failed: "));
  // "onnect" matches the connect failure text whether it starts with a capital or not.
  EXPECT_THAT(download_text(result.error()), HasSubstr("onnect"));
  // The parent directory is made before the request, the file only after an answer.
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

// bundle_file_names must list the five bundle files in exactly this order.
TEST(BundleFileNames, FiveFilesInDownloadOrder) {
  EXPECT_THAT(bundle_file_names(),
              ElementsAre("kobrethun-1.3.5.tar.gz", "SHA256SUMS", "SHA256SUMS.asc", "manifest.json",
                          "manifest.json.asc"));
}

}  // namespace
}  // namespace kobrethun::testing
