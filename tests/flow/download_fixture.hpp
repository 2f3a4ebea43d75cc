/*
 * Supplies a gtest fixture that gives each download test its own scratch directory, file helpers
 * and a sink that records download progress events, plus a loopback server that answers once and
 * then holds its connection open. SetUp creates the directory that TearDown removes. recorder()
 * appends into events_, which tests read through events() and compare with expected values,
 * printed through PrintTo when they differ. HeldOpenServer binds a kernel-chosen port, serves from
 * one background thread, and its destructor wakes and joins that thread.
 */
#pragma once

#include "platform/unique_fd.hpp"
#include "runtime_installer/engine_config.hpp"
#include "runtime_installer/progress.hpp"
#include "test_http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kobrethun {

// gtest finds this through argument-dependent lookup, so a failed comparison shows total and
// received; an absent total prints as "absent".
inline void PrintTo(const ProgressEvent::Download& event, std::ostream* out) {
  *out << "{total " << (event.total ? std::to_string(*event.total) : "absent") << ", received "
       << event.received << "}";
}

}  // namespace kobrethun

namespace kobrethun::testing {

// A scratch directory per test, and the events a download sends.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite, test name and process id keep separate tests, and test processes running at once, out
    // of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("kobrethun-download-" + std::string(info->test_suite_name()) + "-" + info->name() +
            "-" + std::to_string(::getpid()));
    // Clears what a run that died before TearDown left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  const std::filesystem::path& dir() const { return dir_; }

  static void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Compared as a whole, not printed: a failure would dump megabytes.
  static bool holds_pattern(const std::filesystem::path& path, std::uint64_t size) {
    return read_file(path) == pattern_bytes(0, size);
  }

  ProgressSink recorder() {
    // ASSERT_TRUE in this void lambda returns from the lambda only, so a non-download event fails
    // the test but the download goes on. The lambda holds this, so it must not outlive the
    // fixture.
    return [this](const ProgressEvent& event) {
      ASSERT_TRUE(event.is<ProgressEvent::Download>());
      events_.push_back(*event.get_if<ProgressEvent::Download>());
    };
  }
  const std::vector<ProgressEvent::Download>& events() const { return events_; }

  static EngineConfig trusting_test_ca() {
    EngineConfig config;
    // Lets the client trust the test server's certificate; HTTPS downloads without it fail.
    config.extra_ca_pem = test_ca_pem();
    return config;
  }

  std::atomic<bool> cancel_{false};

 private:
  std::filesystem::path dir_;
  std::vector<ProgressEvent::Download> events_;
};

// Answers one request with a fixed text and then keeps the connection open, as a keep-alive
// server does, for up to `hold`.
class HeldOpenServer {
 public:
  explicit HeldOpenServer(std::string answer, std::chrono::seconds hold = std::chrono::seconds(30))
      : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port asks the kernel for a free one, which getsockname later reads back into the
    // same address.
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, hold, answer = std::move(answer)] {
      const platform::UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
      if (!client)
        return;
      std::string request;
      char buffer[4096];
      // Reads only up to the blank line that ends the request headers, or until the client closes.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
          break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      ::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      std::unique_lock lock(mutex_);
      // Keeps the client socket open until the destructor sets done_ or hold passes, so a client
      // that waits for the connection to close waits the whole hold.
      done_changed_.wait_for(lock, hold, [this] { return done_; });
    });
  }
  ~HeldOpenServer() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The listener's shutdown above wakes a thread still blocked in accept when no client came, so
    // this join can return.
    thread_.join();
  }
  // The thread never checks the request line, so the path here is arbitrary.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f"; }

 private:
  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace kobrethun::testing
