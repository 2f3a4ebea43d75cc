#pragma once

// The install command's test fixture: a scripted engine and a command layer around it.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui_test_support.hpp"
#include "installer_gui/commands.hpp"
#include "runtime_installer/flow/install_guard.hpp"

namespace kobrethun::gui::testing {

using namespace std::chrono_literals;
using PE = ProgressEvent;

// Stands in for the engine: preflight, a scripted run that ends with Done or Failed as the real
// one does, and optionally a run that waits for a gate or for the cancel flag.
struct ScriptedEngine {
  std::vector<ProgressEvent> events;
  EngineResult<void> result;
  bool refuse_preflight = false;
  bool wait_for_cancel = false;
  std::shared_future<void> gate;

  std::atomic<int> preflights{0};
  std::atomic<int> runs{0};
  // The flag of the run under way, or of the last one; set before `runs` counts it.
  std::atomic<const std::atomic<bool>*> cancel{nullptr};
  std::atomic<bool> cancelled_at_start{false};
  std::atomic<int> releases{0};
  std::mutex mutex;
  std::string base_url;

  EngineEntry entry() {
    return EngineEntry{
        .install_preflight = [this]() -> EngineResult<InstallClaim> {
          ++preflights;
          if (refuse_preflight)
            return std::unexpected(EngineError::Refused{"an install is already in progress"});
          return InstallClaim([this] { ++releases; });
        },
        .release_install_flag = [this] { ++releases; },
        .run_install = [this](const ProgressSink& sink, const std::atomic<bool>& flag,
                              const std::string& url) { return run(sink, flag, url); },
    };
  }

  EngineResult<void> run(const ProgressSink& sink, const std::atomic<bool>& flag,
                         const std::string& url) {
    cancel = &flag;
    cancelled_at_start = flag.load();
    ++runs;
    {
      std::lock_guard lock(mutex);
      base_url = url;
    }
    for (const auto& e : events)
      sink(e);
    EngineResult<void> outcome = result;
    if (gate.valid())
      gate.wait();
    if (wait_for_cancel) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      if (flag.load())
        outcome = std::unexpected(EngineError::Cancelled{});
    }
    if (outcome) {
      sink(PE::Done{});
    } else {
      sink(PE::Failed{engine_error_message(outcome.error())});
    }
    return outcome;
  }

  std::string url() {
    std::lock_guard lock(mutex);
    return base_url;
  }

  // Whether the engine has been entered `n` times within a few seconds.
  bool wait_for_runs(int n) {
    for (int i = 0; i < 2000 && runs.load() < n; ++i)
      std::this_thread::sleep_for(1ms);
    return runs.load() >= n;
  }
};

struct Fixture {
  InstallState state;
  ScriptedEngine engine;
  CommandContext context;
  // Last, so its workers are joined before the state they use goes.
  FakeShell shell;

  Fixture() {
    context.engine = engine.entry();
    context.status = [] {
      StatusReply reply;
      reply.state = "not_installed";
      return reply;
    };
  }

  std::shared_ptr<FakeResponder> call(const std::string& name, Json args = Json::object()) {
    auto responder = std::make_shared<FakeResponder>();
    EXPECT_TRUE(invoke_handler({name, std::move(args), responder}, shell, state, context)) << name;
    return responder;
  }
  std::shared_ptr<FakeResponder> install(const std::string& url) {
    return call("install", Json{{"baseUrl", url}});
  }
};

inline std::string dump(const std::optional<Answer>& answer) {
  return answer ? answer->value.dump() : "<no answer>";
}
}  // namespace kobrethun::gui::testing
