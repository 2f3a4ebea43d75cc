// How the body is framed: only a strict Content-Length gives a total, a keep-alive server ends
// the body by its length, a redirect's body is never waited for, and a resumed total saturates.
#include "download_fixture.hpp"
#include "runtime_installer/flow/download.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <limits>

namespace kobrethun::testing {
namespace {

using ::testing::ElementsAre;
using D = ProgressEvent::Download;
namespace fs = std::filesystem;

// Each case changes only the Content-Length header over a 2000-byte body, with ranges ignored so
// the whole body comes. The download must still yield 2000 bytes, and every event must carry the
// expected total: 2000 for "+2000", none for "0x7d0".
TEST_F(DownloadTest, TotalComesOnlyFromAStrictContentLength) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::optional<std::uint64_t> total;
    std::uint64_t size = 2000;
  };
  // The "largest" case expects total max yet a 2000-byte file: the declared total is reported as
  // it stands, while the body is read until it ends.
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
    behaviour.ranges = RangeMode::Ignore;
    server.serve("/f", Body::pattern(2000), behaviour);
    const fs::path target = dir() / c.name;
    // Events from earlier cases stay recorded, so each case checks only those it added after this
    // index.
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

// HeldOpenServer keeps the connection open thirty seconds after its answer, so a case only
// finishes quickly if the client stops at Content-Length. In "206" the file holds 500 bytes and
// the answer frames 1000 of the 2000 it sends, so the file becomes 500 + 1000 = 1500 bytes. In
// "416" the result is the 3 bytes of "old" on disk, left as they were. In "empty" a zero length
// truncates "old".
TEST_F(DownloadTest, KeepAliveServerEndsTheBodyByItsLength) {
  struct Case {
    const char* name;
    std::string answer;
    std::string existing;
    std::uint64_t result;
    std::string file_after;
  };
  const std::string body = pattern_bytes(0, 2000);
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
    // An empty existing string means no file at all, so that download starts fresh.
    if (!c.existing.empty())
      write_file(target, c.existing);
    const auto start = std::chrono::steady_clock::now();

    const auto result = download_to_file(server.url(), target, recorder(), cancel_, true);

    // Waiting for the server to close would take its thirty seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(result) << engine_error_message(result.error());
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(read_file(target), c.file_after);
  }
}

// When the lengths disagree or one is folded, the client must not frame the body by either. With
// hold zero the server closes at once and all 10 bytes arrive, where trusting 4 would give 4. Two
// equal values, differing in case and by a plus sign, still frame it. So that case holds the
// connection thirty seconds, and the client must stop at 10 bytes by length.
TEST_F(DownloadTest, SeveralOrFoldedLengthsNeverFrameTheBody) {
  struct Case {
    const char* name;
    std::string length_lines;
    std::optional<std::uint64_t> total;
    // Only a body framed by its length may be sent on a connection that stays open.
    std::chrono::seconds hold{0};
  };
  const std::vector<Case> cases = {
      {"shorter first", "Content-Length: 4\r\nContent-Length: 10\r\n", std::nullopt},
      {"longer first", "Content-Length: 10\r\nContent-Length: 4\r\n", std::nullopt},
      {"folded", "Content-Length: 4\r\n 10\r\n", std::nullopt},
      {"folded onto a blank line", "Content-Length: 4\r\n \r\nContent-Length: 10\r\n",
       std::nullopt},
      {"equal values", "Content-Length: 10\r\ncontent-length: +10\r\n", 10,
       std::chrono::seconds(30)},
  };
  const std::string body = pattern_bytes(0, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is the status line, the case's length lines, the blank line and exactly 10 body
    // bytes.
    HeldOpenServer server("HTTP/1.1 200 OK\r\n" + c.length_lines + "\r\n" + body, c.hold);
    const fs::path target = dir() / c.name;
    const std::size_t before = events().size();
    const auto start = std::chrono::steady_clock::now();

    const auto result = download_to_file(server.url(), target, recorder(), cancel_, true);

    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(result) << engine_error_message(result.error());
    EXPECT_EQ(*result, 10u);
    EXPECT_EQ(read_file(target), body);
    ASSERT_GT(events().size(), before);
    for (std::size_t i = before; i < events().size(); ++i) {
      EXPECT_EQ(events()[i].total, c.total);
    }
  }
}

// A plain-HTTP loopback server answers with a 302 to the HTTPS test server and holds the
// connection. Whether the redirect's body is empty, short, chunked or an unfinished chunked
// stream, the client must go on to the HTTPS target without reading to the body's end.
TEST_F(DownloadTest, RedirectOnAConnectionKeptOpenIsFollowedAtOnce) {
  TestHttpServer secure(TestHttpServer::Scheme::Https);
  secure.serve("/f", Body::pattern(3000));
  const std::string head = "HTTP/1.1 302 Found\r\nLocation: " + secure.url("/f") + "\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", head + "Content-Length: 0\r\n\r\n"},
      {"short body", head + "Content-Length: 5\r\n\r\nmoved"},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nmoved\r\n0\r\n\r\n"},
      {"chunked, unfinished", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nmoved\r\n"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    HeldOpenServer server(answer);
    const fs::path target = dir() / name;
    const auto start = std::chrono::steady_clock::now();

    // allow_loopback true admits the plain loopback start; the test CA lets the HTTPS target
    // succeed.
    const auto result =
        download_to_file(server.url(), target, recorder(), cancel_, true, trusting_test_ca());

    // The server would hold the redirect for thirty seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(result) << engine_error_message(result.error());
    EXPECT_EQ(*result, 3000u);
    EXPECT_TRUE(holds_pattern(target, 3000));
  }
}

// The file holds 1000 bytes and the server sends the remaining 500 with Content-Length at the
// uint64 maximum. Adding the 1000 already on disk would wrap, so the last event's total stays at
// the maximum while received is 1500.
TEST_F(DownloadTest, ResumedTotalSaturatesInsteadOfWrapping) {
  TestHttpServer server;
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

}  // namespace
}  // namespace kobrethun::testing
