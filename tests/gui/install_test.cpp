/*
 * Drives the command layer's invoke_handler against a scripted engine and a recording shell. It
 * covers command-name matching, install argument and base URL checks, the single-install slot,
 * progress events and their throttling, failure records, cancellation, and pools that refuse or
 * drop work. Fixture bundles the shell, install state, command context and scripted engine, and
 * the tests read the engine's counters (preflights, runs, releases) and its cancel flag. Answers
 * arrive through FakeResponder: a test sends a command, waits on the responder, and compares the
 * JSON with a shared payload example. Host commands are also checked for answer order and for
 * running off the caller's thread.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gui_test_support.hpp"
#include "installer_gui/commands.hpp"
#include "loopback_socket.hpp"
#include "runtime_installer/flow/install_guard.hpp"
#include "runtime_installer/text/text.hpp"
#include "scripted_engine.hpp"

namespace kobrethun::gui {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeResponder;
using testing::FakeShell;
using testing::payload_example;
using PE = ProgressEvent;
using testing::dump;
using testing::Fixture;
using testing::ScriptedEngine;

TEST(InvokeHandler, OnlyTheSixExactNamesAreTaken) {
  Fixture f;
  // Wrong case, an extra or missing letter, an empty name and a trailing space are all refused,
  // and so is reboot-now, which has a hyphen where the accepted reboot_now has an underscore. A
  // refused name gets no answer at all.
  for (const std::string name : {"Status", "statuss", "statu", "", "install ", "reboot-now"}) {
    auto responder = std::make_shared<FakeResponder>();
    EXPECT_FALSE(invoke_handler({name, Json::object(), responder}, f.shell, f.state, f.context));
    EXPECT_EQ(responder->count(), 0);
  }
  // No refused name reached the engine: preflight never ran.
  EXPECT_EQ(f.engine.preflights.load(), 0);
}

TEST(InvokeHandler, CancelResolvesNullWhateverTheArguments) {
  Fixture f;
  for (int i = 0; i < 2; ++i) {
    // Extra arguments are ignored; cancelling twice with no install running still resolves null
    // and leaves the flag clear.
    auto answer = f.call("cancel", Json{{"state", "from the page"}, {"x", 1}})->wait(0ms);
    ASSERT_TRUE(answer && answer->resolved);
    EXPECT_TRUE(answer->value.is_null());
  }
  EXPECT_FALSE(f.state.in_progress.load());
}

TEST(Install, ArgumentErrorsAreRejectedBeforeAnythingChanges) {
  Fixture f;
  // None of these gives a string baseUrl: the key is missing, spelled in other case, a number,
  // null, or the arguments are not an object at all.
  for (Json args : {Json::object(), Json{{"baseURL", "https://x/"}}, Json{{"baseUrl", 5}},
                    Json{{"baseUrl", nullptr}}, Json()}) {
    auto responder = std::make_shared<FakeResponder>();
    // The name is taken even though the arguments are bad; the rejection is a plain string naming
    // the argument and the command, not a failure record.
    ASSERT_TRUE(invoke_handler({"install", args, responder}, f.shell, f.state, f.context));
    auto answer = responder->wait(0ms);
    ASSERT_TRUE(answer && !answer->resolved) << args.dump();
    ASSERT_TRUE(answer->value.is_string());
    const std::string text = answer->value.get<std::string>();
    EXPECT_NE(text.find("`baseUrl`"), std::string::npos) << text;
    EXPECT_NE(text.find("`install`"), std::string::npos) << text;
  }
  EXPECT_FALSE(f.state.in_progress.load());
  EXPECT_EQ(f.engine.preflights.load(), 0);
}

TEST(Install, BaseUrlIsTrimmedAndCheckedByteForByte) {
  struct Row {
    std::string sent;
    std::optional<std::string> engine_gets;  // absent: refused
  };
  const std::vector<Row> rows = {
      {" \t\r\nhttps://mirror.example/b/ \n", "https://mirror.example/b/"},
      {"\u00a0\u3000https://m/\u2028\u0085", "https://m/"},
      {"https://", "https://"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1:8080/bundle/", "http://127.0.0.1:8080/bundle/"},
      {"http://localhost/", "http://localhost/"},
      {"http://localhost:1", "http://localhost:1"},
      {"HTTPS://mirror.example/", std::nullopt},
      {"hTTps://mirror.example/", std::nullopt},
      {"http://127.0.0.10/", std::nullopt},
      {"http://127.0.0.1.nip.io/", std::nullopt},
      {"http://localhost.evil.example/", std::nullopt},
      {"http://localhostx/", std::nullopt},
      {"http://mirror.example/", std::nullopt},
      {"ftp://127.0.0.1/", std::nullopt},
      // The host of these is the one after the '@'.
      {"http://localhost:80@evil.example/", std::nullopt},
      {"http://127.0.0.1@evil.example/", std::nullopt},
      {"http://localhost?x=1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sent);
    // A fresh Fixture for each row, so the engine's recorded URL and counters belong to this row
    // alone.
    Fixture f;
    auto answer = f.install(row.sent)->wait();
    ASSERT_TRUE(answer);
    if (row.engine_gets) {
      EXPECT_TRUE(answer->resolved) << answer->value.dump();
      EXPECT_EQ(f.engine.url(), *row.engine_gets);
    } else {
      EXPECT_FALSE(answer->resolved);
      EXPECT_EQ(answer->value["class"], "refused");
      // The refusal quotes the trimmed URL inside a fixed sentence.
      EXPECT_EQ(answer->value["detail"], "the base URL " + std::string(trim_white_space(row.sent)) +
                                             " is not HTTPS (or a loopback mirror)");
      EXPECT_EQ(f.engine.preflights.load(), 0);
    }
    f.shell.join();
    EXPECT_FALSE(f.state.in_progress.load());
  }
}

TEST(Install, BlankUrlDetailKeepsBothSpaces) {
  Fixture f;
  auto answer = f.install(" \t ")->wait();
  ASSERT_TRUE(answer && !answer->resolved);
  // Trimming leaves an empty URL, so the detail has two spaces where the URL would stand.
  EXPECT_EQ(answer->value["detail"], "the base URL  is not HTTPS (or a loopback mirror)");
  auto bad = f.install("http://example.com/")->wait();
  EXPECT_EQ(dump(bad), payload_example("failure-bad-base-url"));
  // Neither refused base URL produced a progress event.
  EXPECT_TRUE(f.shell.progress().empty());
}

TEST(Install, SecondInstallIsRefusedWhileTheFirstRunsAndTheFirstStillEnds) {
  Fixture f;
  std::promise<void> open_gate;
  // The scripted engine waits on this shared future, which keeps the first install running until
  // open_gate is set.
  f.engine.gate = open_gate.get_future().share();
  f.engine.events = {PE::Download{std::nullopt, 0, "resolute-wsl-amd64.wsl"}};
  auto first = f.install("https://m/");

  // Waits until the engine is actually running, so the second install meets a taken slot instead
  // of racing the first.
  ASSERT_TRUE(f.engine.wait_for_runs(1));

  // The refusal comes back at once, as the shared already-running record.
  auto second = f.install("https://m/")->wait(0ms);
  EXPECT_EQ(dump(second), payload_example("failure-already-running"));
  EXPECT_TRUE(f.state.in_progress.load());
  // No command waits for the install.
  auto status = f.call("status")->wait();
  ASSERT_TRUE(status && status->resolved);
  // The first install is still unanswered while status has already answered.
  EXPECT_EQ(first->count(), 0);

  open_gate.set_value();
  auto answer = first->wait();
  ASSERT_TRUE(answer && answer->resolved) << dump(answer);
  EXPECT_FALSE(f.state.in_progress.load());
  // The refused second install never reached preflight: one preflight and one release in all.
  EXPECT_EQ(f.engine.preflights.load(), 1);
  EXPECT_EQ(f.engine.releases.load(), 1);

  // The slot is free as soon as the answer is out.
  f.engine.gate = {};
  EXPECT_TRUE(f.install("https://m/")->wait()->resolved);
}

TEST(Install, SuccessEndsWithTheEnginesDoneThenVerifyChecksThenDone) {
  Fixture f;
  // Six engine events give six payloads; done, verify checks and done then follow, nine in all.
  f.engine.events = {PE::Download{100, 100, "resolute-wsl-amd64.wsl"},
                     PE::Importing{},
                     PE::Download{50, 50, "kobrethun-1.3.5.tar.gz"},
                     PE::Verifying{},
                     PE::FirstBoot{},
                     PE::ProvisionStep{"packages", 2, 7}};
  auto answer = f.install("https://m/")->wait();
  ASSERT_TRUE(answer && answer->resolved);
  EXPECT_TRUE(answer->value.is_null());
  const auto events = f.shell.progress();
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[5], payload_example("progress-provision"));
  EXPECT_EQ(events[6], payload_example("progress-done"));
  EXPECT_EQ(events[7], payload_example("progress-verify-checks"));
  EXPECT_EQ(events[8], payload_example("progress-done"));
  EXPECT_EQ(f.engine.releases.load(), 1);
}

// Thousands of download events within a moment reach the page as a few, the last of them among
// them, and every event of another kind as it came.
TEST(Install, AFastDownloadReachesThePageAsAFewEventsEndingWithTheLatest) {
  Fixture f;
  // One Download at 0 bytes, then 5000 more in 262144-byte steps, ending at 5000 × 262144 =
  // 1310720000 bytes.
  f.engine.events = {PE::Importing{}, PE::Download{std::nullopt, 0, "kobrethun-1.3.5.tar.gz"}};
  for (std::uint64_t n = 1; n <= 5000; ++n)
    f.engine.events.push_back(PE::Download{std::nullopt, n * 262144, "kobrethun-1.3.5.tar.gz"});
  f.engine.events.push_back(PE::Verifying{});
  auto answer = f.install("https://m/")->wait();
  ASSERT_TRUE(answer && answer->resolved);
  const auto events = f.shell.progress();
  // At least seven: importing, the first and last bundle payloads, verify, then done, verify
  // checks and done. Fewer than 100 shows that the throttle collapsed the 5001 downloads.
  ASSERT_GE(events.size(), 7u);
  EXPECT_LT(events.size(), 100u);
  EXPECT_EQ(events[1], R"({"step":"bundle","detail":"0 bytes","received":0,"completedThrough":3})");
  // The last bundle payload has the final byte count, so the throttle keeps the latest figure.
  EXPECT_EQ(events[events.size() - 5],
            R"({"step":"bundle","detail":"1310720000 bytes","received":1310720000,"completedThrough":3})");
  EXPECT_EQ(events[events.size() - 4], payload_example("progress-verify"));
}

TEST(Install, EngineFailureNamesThePhaseUnderWay) {
  Fixture f;
  f.engine.events = {PE::FirstBoot{}, PE::ProvisionStep{"packages", 2, 7}};
  // The engine fails after reporting its provision step.
  f.engine.result = std::unexpected(EngineError::Provision{"apt-get exited with 100", 2});
  auto answer = f.install("https://m/")->wait();
  ASSERT_TRUE(answer && !answer->resolved);
  EXPECT_EQ(answer->value.dump(), payload_example("failure-provision"));
  const auto events = f.shell.progress();
  // Boot and provision progress, then the two failed payloads of the shared examples.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], payload_example("progress-failed"));
  EXPECT_EQ(events[3], payload_example("progress-failed-final"));
  EXPECT_EQ(f.engine.releases.load(), 1);
  EXPECT_FALSE(f.state.in_progress.load());
}

TEST(Install, PendingRestartAwaitsRebootAndCarriesNoStep) {
  Fixture f;
  f.engine.result = std::unexpected(
      EngineError::RebootPending{"Virtual Machine Platform is enabled but not active"});
  auto answer = f.install("https://m/")->wait();
  ASSERT_TRUE(answer && !answer->resolved);
  EXPECT_EQ(answer->value.dump(), payload_example("failure-reboot-pending"));
  const auto events = f.shell.progress();
  ASSERT_EQ(events.size(), 2u);
  // A pending restart emits a bare failed event with nothing completed, then the awaiting-reboot
  // payload.
  EXPECT_EQ(events[0], R"({"step":"failed","completedThrough":0})");
  EXPECT_EQ(events[1], payload_example("progress-awaiting-reboot"));

  // Even after phase events the record has no step.
  Fixture g;
  g.engine.events = {PE::Download{std::nullopt, 0, "resolute-wsl-amd64.wsl"}, PE::Importing{}};
  g.engine.result = std::unexpected(EngineError::RebootPending{"x"});
  auto late = g.install("https://m/")->wait();
  ASSERT_TRUE(late && !late->resolved);
  EXPECT_FALSE(late->value.contains("step"));
  EXPECT_TRUE(late->value["rebootRequired"].get<bool>());
}

TEST(Install, RefusedPreflightReleasesTheFlagAndEmitsNothing) {
  Fixture f;
  // Preflight refuses, so the engine never runs, yet the release is still called once.
  f.engine.refuse_preflight = true;
  auto answer = f.install("https://m/")->wait();
  ASSERT_TRUE(answer && !answer->resolved);
  EXPECT_EQ(
      answer->value.dump(),
      R"({"class":"refused","detail":"an install is already in progress","guidance":"See the detail below for the reason, then retry.","headline":"The operation was refused.","rebootRequired":false})");
  EXPECT_EQ(f.engine.runs.load(), 0);
  EXPECT_EQ(f.engine.releases.load(), 1);
  // Joining first makes sure no late event can appear after the progress check.
  f.shell.join();
  EXPECT_TRUE(f.shell.progress().empty());
  EXPECT_FALSE(f.state.in_progress.load());
}

TEST(Install, CancelDuringInstallStopsTheEngineWithThePhasesStep) {
  Fixture f;
  f.engine.events = {PE::Download{std::nullopt, 0, "resolute-wsl-amd64.wsl"}, PE::Importing{},
                     PE::Download{std::nullopt, 0, "kobrethun-1.3.5.tar.gz"}};
  // The scripted engine waits after its events until the cancel flag is set, up to the 10 s noted
  // below.
  f.engine.wait_for_cancel = true;
  auto install = f.install("https://m/");
  ASSERT_TRUE(f.engine.wait_for_runs(1));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.call("cancel")->wait(0ms)->resolved);
  // A second cancel is harmless and also resolves.
  EXPECT_TRUE(f.call("cancel")->wait(0ms)->resolved);
  auto answer = install->wait();
  // The fake engine's own poll and the join; a cancel that never reached the engine would leave
  // it waiting its 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  ASSERT_TRUE(answer && !answer->resolved);
  EXPECT_EQ(answer->value.dump(), payload_example("failure-cancelled"));
  const auto events = f.shell.progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(
      events.back(),
      R"({"step":"failed","detail":"install cancelled by the operator","completedThrough":3})");
  EXPECT_FALSE(f.state.in_progress.load());
}

TEST(Install, WorkerThatStopsAbnormallyFailsAsOther) {
  Fixture f;
  // Without run_install the worker cannot run the engine: the install is answered with the generic
  // worker failure and preflight is never called.
  f.context.engine.run_install = nullptr;
  auto answer = f.install("https://m/")->wait();
  EXPECT_EQ(dump(answer), payload_example("failure-worker"));
  f.shell.join();
  EXPECT_FALSE(f.state.in_progress.load());
  EXPECT_EQ(f.engine.preflights.load(), 0);
  EXPECT_TRUE(f.shell.progress().empty());
  // The next install goes ahead.
  f.context.engine = f.engine.entry();
  EXPECT_TRUE(f.install("https://m/")->wait()->resolved);
}

// A pool that keeps its work until the test runs it.
class HoldingShell : public FakeShell {
 public:
  // The last work handed over; the test runs it whenever it chooses.
  std::function<void()> held;
  void spawn_blocking(std::function<void()> work) override { held = std::move(work); }
};

// The class of a failed install's answer; empty for none or a success.
std::string failure_class(const std::optional<Answer>& answer) {
  // value("class", "") gives an empty string if the answer has no class.
  return answer && !answer->resolved ? answer->value.value("class", "") : "";
}

// The flag is the running install's own: set before the page hears the answer, whether the
// engine is under way or its task has not started yet.
TEST(Install, CancelSetsTheRunningInstallsFlagBeforeItAnswers) {
  Fixture f;
  std::promise<void> open_gate;
  f.engine.gate = open_gate.get_future().share();
  f.engine.wait_for_cancel = true;
  auto running = f.install("https://m/");
  ASSERT_TRUE(f.engine.wait_for_runs(1));
  EXPECT_TRUE(f.call("cancel")->wait(0ms)->resolved);
  // cancel holds a pointer to the running install's flag; the second load reads that flag itself.
  EXPECT_TRUE(f.engine.cancel.load()->load());
  open_gate.set_value();
  EXPECT_EQ(failure_class(running->wait()), "cancelled");

  // Second case: the install's task has been handed to the pool but has not started when cancel
  // arrives.
  HoldingShell holding;
  InstallState state;
  ScriptedEngine engine;
  engine.wait_for_cancel = true;
  CommandContext context;
  context.engine = engine.entry();
  auto install = std::make_shared<FakeResponder>();
  auto cancel = std::make_shared<FakeResponder>();
  ASSERT_TRUE(invoke_handler({"install", Json{{"baseUrl", "https://m/"}}, install}, holding, state,
                             context));
  ASSERT_TRUE(invoke_handler({"cancel", Json::object(), cancel}, holding, state, context));
  ASSERT_TRUE(cancel->wait(0ms)->resolved);
  // Runs the held task only now, after the cancel; exchange leaves held empty so the task cannot
  // run twice.
  std::exchange(holding.held, nullptr)();
  // The engine finds the flag already set as it starts.
  EXPECT_TRUE(engine.cancelled_at_start.load());
  EXPECT_EQ(failure_class(install->wait(0ms)), "cancelled");
}

// Each install starts with a clear flag, whatever was cancelled before it, and the next cancel
// reaches it.
TEST(Install, ACancelOutsideAnInstallNeverReachesTheNextOne) {
  // What comes before the final install: no install, one that was cancelled, or one that finished.
  // In the first and last cases a cancel is also sent while nothing is running.
  enum class Before { NoInstall, CancelledInstall, FinishedInstall };
  for (const Before before :
       {Before::NoInstall, Before::CancelledInstall, Before::FinishedInstall}) {
    SCOPED_TRACE(static_cast<int>(before));
    Fixture f;
    int runs = 0;
    if (before != Before::NoInstall) {
      f.engine.wait_for_cancel = before == Before::CancelledInstall;
      auto previous = f.install("https://m/");
      ASSERT_TRUE(f.engine.wait_for_runs(++runs));
      if (before == Before::CancelledInstall)
        f.call("cancel");
      auto answer = previous->wait();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->resolved, before == Before::FinishedInstall) << dump(answer);
    }
    if (before != Before::CancelledInstall) {
      EXPECT_TRUE(f.call("cancel")->wait(0ms)->resolved);
    }

    f.engine.wait_for_cancel = true;
    auto next = f.install("https://m/");
    ASSERT_TRUE(f.engine.wait_for_runs(++runs));
    // Whatever came before, the new install starts with a clear flag.
    EXPECT_FALSE(f.engine.cancelled_at_start.load());
    // The next cancel still reaches this install.
    f.call("cancel");
    EXPECT_EQ(failure_class(next->wait()), "cancelled");
  }
}

// A pool that refuses work, or drops it without running it.
class RefusingShell : public FakeShell {
 public:
  bool throw_on_spawn = false;
  void spawn_blocking(std::function<void()> work) override {
    if (throw_on_spawn)
      throw std::runtime_error("pool is shut down");
    // Drops the work: the function is destroyed without having run.
    work = nullptr;
  }
};

TEST(Install, TaskThatNeverRunsStillAnswersAndFreesTheSlot) {
  for (const bool throws : {false, true}) {
    RefusingShell shell;
    shell.throw_on_spawn = throws;
    InstallState state;
    ScriptedEngine engine;
    CommandContext context;
    context.engine = engine.entry();
    auto responder = std::make_shared<FakeResponder>();
    ASSERT_TRUE(invoke_handler({"install", Json{{"baseUrl", "https://m/"}}, responder}, shell,
                               state, context));
    auto answer = responder->wait(0ms);
    ASSERT_TRUE(answer && !answer->resolved);
    EXPECT_EQ(answer->value["class"], "other");
    // Each way the task fails to run gets its own detail under the other class: a throw from the
    // pool quotes its message, and a dropped task reads as cancelled.
    EXPECT_EQ(answer->value["detail"], throws ? "worker join error: the task could not be "
                                                "started: pool is shut down"
                                              : "worker join error: the task was cancelled");
    EXPECT_FALSE(state.in_progress.load());
    // Exactly one answer, even though the task never ran.
    EXPECT_EQ(responder->count(), 1);
  }
}

// A responder that also notes its name in a list shared with others when it is answered.
class NotedResponder : public FakeResponder {
 public:
  // The list has its own mutex because responders are answered from pool threads.
  struct Notes {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::string> read() {
      std::lock_guard lock(mutex);
      return names;
    }
  };
  NotedResponder(std::string name, Notes& notes) : name_(std::move(name)), notes_(notes) {}
  void resolve(Json value) override {
    // The name is noted before the answer is delivered, so once a wait returns, that name is
    // already in the list.
    note();
    FakeResponder::resolve(std::move(value));
  }
  void reject(Json value) override {
    note();
    FakeResponder::reject(std::move(value));
  }

 private:
  void note() {
    std::lock_guard lock(notes_.mutex);
    notes_.names.push_back(name_);
  }
  std::string name_;
  Notes& notes_;
};

TEST(InvokeHandler, HostCommandsAnswerFromThePoolInTheOrderAskedWhileTheCallerGoesOn) {
  // How long the engine status and the done screen's probes each keep the host busy.
  constexpr auto hold = 2s;
  Fixture f;
  std::atomic<int> statuses{0};
  // Only the first status call sleeps and reports failed; every later one answers installed at
  // once.
  f.context.status = [&statuses, hold] {
    StatusReply reply;
    reply.state = "installed";
    // Only the first is slow: a later one would overtake it if they did not take turns.
    if (statuses++ == 0) {
      std::this_thread::sleep_for(hold);
      reply.state = "failed";
    }
    return reply;
  };
  const testing::DroppingPort dropping;
  // Both probes hit a port that drops connects, so verify_summary takes about hold / 2 and reports
  // fail on its last line.
  f.context.probes = {dropping.port(), dropping.port(), hold / 2};
  // run_hidden always fails to start the program, so reboot_now is answered with a rejection.
  f.context.run_hidden = [](std::string_view program, const std::vector<std::string>&)
      -> std::expected<CommandOutput, std::string> {
    return std::unexpected(std::string(program) + " could not be started: not here");
  };

  NotedResponder::Notes notes;
  const std::vector<std::string> asked = {"status 1", "verify_summary", "reboot_now",
                                          "open_desktop", "status 2"};
  std::vector<std::shared_ptr<NotedResponder>> responders;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& name : asked) {
    responders.push_back(std::make_shared<NotedResponder>(name, notes));
    // Only the part before a space is the command name, so "status 1" and "status 2" both call
    // status.
    ASSERT_TRUE(invoke_handler({name.substr(0, name.find(' ')), Json::object(), responders.back()},
                               f.shell, f.state, f.context));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The caller's loop goes on meanwhile: a cancel is answered at once, the host calls later.
  auto cancel = f.call("cancel")->wait(0ms);
  // All five calls returned in less than half of one hold, so none of them ran its host work on
  // the caller's thread.
  EXPECT_LT(took, hold / 2);
  ASSERT_TRUE(cancel && cancel->resolved);
  // No host call has answered yet: the first status is still sleeping.
  EXPECT_EQ(notes.read(), std::vector<std::string>{});

  for (const auto& responder : responders)
    ASSERT_TRUE(responder->wait()) << "no answer";
  // Answers come in the order asked: the fast second status does not overtake the slow first one.
  EXPECT_EQ(notes.read(), asked);
  EXPECT_EQ(responders.front()->wait()->value["state"], "failed");
  EXPECT_EQ(responders.back()->wait()->value["state"], "installed");
  // The tenth summary line fails, matching the dropping policy port.
  EXPECT_EQ(responders[1]->wait()->value["lines"][9]["state"], "fail");
  EXPECT_FALSE(responders[2]->wait()->resolved);
  f.shell.join();
}

TEST(InvokeHandler, HostCommandThatThrowsOrCannotStartIsRejectedAndTheNextOneAnswers) {
  Fixture f;
  // An exception from the status function turns into a rejection with a prefixed message.
  f.context.status = []() -> StatusReply { throw std::runtime_error("the probe broke"); };
  auto thrown = f.call("status")->wait();
  ASSERT_TRUE(thrown && !thrown->resolved);
  EXPECT_EQ(thrown->value, "the command stopped abnormally: the probe broke");

  RefusingShell refusing;
  refusing.throw_on_spawn = true;
  auto responder = std::make_shared<FakeResponder>();
  // A pool that throws on spawn gives an immediate rejection, before any wait.
  ASSERT_TRUE(invoke_handler({"status", Json::object(), responder}, refusing, f.state, f.context));
  auto refused = responder->wait(0ms);
  ASSERT_TRUE(refused && !refused->resolved);
  EXPECT_EQ(refused->value, "the command could not be started: pool is shut down");

  // The same state and context still serve a later status call.
  f.context.status = [] { return StatusReply{}; };
  auto next = f.call("status")->wait();
  EXPECT_TRUE(next && next->resolved) << dump(next);
}

// A pool that counts the tasks it is given.
class CountingShell : public FakeShell {
 public:
  std::atomic<int> tasks{0};
  void spawn_blocking(std::function<void()> work) override {
    ++tasks;
    FakeShell::spawn_blocking(std::move(work));
  }
};

TEST(InvokeHandler, HostCallsBehindAHangingOneShareItsTaskWhichOutlivesTheState) {
  CountingShell shell;
  std::promise<void> release;
  CommandContext context;
  // Every status call blocks until release is set.
  context.status = [released = release.get_future().share()] {
    released.wait();
    return StatusReply{};
  };
  std::vector<std::shared_ptr<FakeResponder>> responders;
  {
    // The state lives only in this scope; the queued calls must still answer after it has been
    // destroyed.
    InstallState state;
    for (int i = 0; i < 3; ++i) {
      responders.push_back(std::make_shared<FakeResponder>());
      ASSERT_TRUE(invoke_handler({"status", Json::object(), responders.back()}, shell, state,
                                 context));
    }
    // The three status calls share a single pool task instead of taking one each.
    EXPECT_EQ(shell.tasks.load(), 1);
  }
  release.set_value();
  for (const auto& responder : responders) {
    auto answer = responder->wait();
    EXPECT_TRUE(answer && answer->resolved) << dump(answer);
  }
  shell.join();
}

TEST(Install, EnginesOwnGuardIsReleasedAndALeftoverFlagIsCleared) {
  // A per-process temp directory is set as PROGRAMDATA before the real guard functions are used.
  const auto root = std::filesystem::temp_directory_path() /
                    ("kobrethun-gui-guard-" + std::to_string(::getpid()));
  ::setenv("PROGRAMDATA", root.c_str(), 1);
  Fixture f;
  // Swaps the scripted preflight and release for the engine's real guard, which
  // INSTALL_IN_PROGRESS reflects.
  f.context.engine.install_preflight = [] { return install_preflight(); };
  f.context.engine.release_install_flag = [] { release_install_flag(); };

  f.engine.result = std::unexpected(EngineError::Download{"x"});
  EXPECT_FALSE(f.install("https://m/")->wait()->resolved);
  // A failed run still clears the guard.
  EXPECT_FALSE(INSTALL_IN_PROGRESS.load());

  // A worker that died between preflight and release left the flag set: the next attempt is
  // refused without events and clears it, and the one after goes ahead.
  INSTALL_IN_PROGRESS = true;
  // This run would succeed on its own; only the leftover flag gets it refused.
  f.engine.result = {};
  auto refused = f.install("https://m/")->wait();
  ASSERT_TRUE(refused && !refused->resolved);
  EXPECT_EQ(refused->value["detail"], "an install is already in progress");
  EXPECT_FALSE(refused->value.contains("step"));
  // runs stays at one: the refused attempt never started the engine.
  EXPECT_EQ(f.engine.runs.load(), 1);
  EXPECT_FALSE(INSTALL_IN_PROGRESS.load());
  EXPECT_TRUE(f.install("https://m/")->wait()->resolved);
  EXPECT_FALSE(INSTALL_IN_PROGRESS.load());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kobrethun::gui
