#pragma once

// An in-process shell for the command layer: events are recorded, blocking work runs on plain
// threads, and answers can be awaited.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "installer_gui/shell_api.hpp"

namespace kobrethun::gui::testing {

struct Answer {
  bool resolved = false;
  Json value;
};

class FakeResponder : public Responder {
 public:
  void resolve(Json value) override { answer(true, std::move(value)); }
  void reject(Json value) override { answer(false, std::move(value)); }

  // The first answer, waiting up to the limit; absent when none came.
  std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return count_ > 0; });
    return answer_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void answer(bool resolved, Json value) {
    std::lock_guard lock(mutex_);
    if (count_++ == 0)
      answer_ = Answer{resolved, std::move(value)};
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  std::optional<Answer> answer_;
};

class FakeShell : public Shell {
 public:
  ~FakeShell() override { join(); }

  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload.dump());
  }
  void spawn_blocking(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    workers_.emplace_back(std::move(work));
  }

  void join() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers)
      worker.join();
  }
  // Payloads of "install-progress" as compact JSON text, in emission order.
  std::vector<std::string> progress() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      EXPECT_EQ(name, "install-progress");
      out.push_back(payload);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::thread> workers_;
};

// A shared payload example, without its final line feed.
inline std::string payload_example(const std::string& name) {
  std::ifstream in(std::string(KOBRETHUN_SOURCE_DIR) + "/tests/fixtures/payloads/" + name +
                   ".json");
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

}  // namespace kobrethun::gui::testing
