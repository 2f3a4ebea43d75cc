#pragma once

#include "runtime_installer/engine_config.hpp"
#include "runtime_installer/progress.hpp"
#include "test_http_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kobrethun {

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
    dir_ = std::filesystem::temp_directory_path() /
           ("kobrethun-download-" + std::string(info->test_suite_name()) + "-" + info->name() +
            "-" + std::to_string(::getpid()));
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
    return [this](const ProgressEvent& event) {
      ASSERT_TRUE(event.is<ProgressEvent::Download>());
      events_.push_back(*event.get_if<ProgressEvent::Download>());
    };
  }
  const std::vector<ProgressEvent::Download>& events() const { return events_; }

  static EngineConfig trusting_test_ca() {
    EngineConfig config;
    config.extra_ca_pem = test_ca_pem();
    return config;
  }

  std::atomic<bool> cancel_{false};

 private:
  std::filesystem::path dir_;
  std::vector<ProgressEvent::Download> events_;
};

}  // namespace kobrethun::testing
