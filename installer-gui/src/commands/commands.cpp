/*
 * Routes the page's named commands and keeps their shared state. An install is admitted by
 * InstallState::admit, which hands out a single-holder slot and a fresh cancel flag. InstallTask
 * then runs the engine on the blocking pool and answers the page exactly once. The other pool
 * commands go through HostCalls, a queue that one pool task drains at a time, so their answers
 * come in arrival order. cancel only sets the running install's flag.
 */
#include "installer_gui/commands.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include "installer_gui/desktop.hpp"
#include "installer_gui/progress_throttle.hpp"
#include "installer_gui/restart.hpp"
#include "runtime_installer/flow/url_rules.hpp"
#include "runtime_installer/text/text.hpp"

namespace kobrethun::gui {

namespace {

// Failures that this layer raises itself carry no step, since they come before the engine reports
// one.
InstallFailure own_failure(std::string failure_class, std::string headline, std::string guidance,
                           std::string detail) {
  return InstallFailure{.failure_class = std::move(failure_class),
                        .step = std::nullopt,
                        .headline = std::move(headline),
                        .guidance = std::move(guidance),
                        .detail = std::move(detail),
                        .reboot_required = false};
}

InstallFailure already_running() {
  return own_failure("refused", "An install is already in progress.",
                     "Wait for it to finish (or cancel it) and retry.",
                     "an install is already in progress");
}

InstallFailure base_url_refused(const std::string& url) {
  return own_failure("refused", "The base URL must be HTTPS (or a loopback mirror for testing).",
                     "Use the default base URL, or an https:// mirror. The signature check still "
                     "binds the content to the release key regardless of the serving host.",
                     "the base URL " + url + " is not HTTPS (or a loopback mirror)");
}

InstallFailure worker_failed(const std::string& why) {
  return own_failure("other", "The install worker could not be started.", "Retry.",
                     "worker join error: " + why);
}

// The body run on the pool for one admitted install; frees `slot` before it returns.
InstallResult run_install_worker(Shell& shell, const std::string& base_url,
                                 const std::atomic<bool>& cancel, InstallClaim& slot,
                                 const CommandContext& context) {
  // The throttle lives inside this local std::function, and drive_install's forwarder keeps only a
  // pointer to it, so it must outlive drive_install, as it does here.
  const ProgressEmitter throttled = ProgressThrottle(
      [&shell](const InstallProgress& p) { emit_install_progress(shell, p); }, PROGRESS_INTERVAL);
  InstallResult result = drive_install(base_url, throttled, cancel, context.engine);
  // Freed before InstallTask resolves or rejects, so a page that retries as soon as it gets the
  // answer is not refused as already running.
  slot.release();
  return result;
}

// One admitted install's task on the blocking pool. Whatever happens to the task, the page gets
// exactly one answer, and the install slot is free before it.
class InstallTask {
 public:
  // Takes over the admission's slot and cancel flag; this shared copy keeps the atomic alive after
  // admit's release drops its own pointer.
  InstallTask(std::shared_ptr<Responder> responder, Admission admission)
      : responder_(std::move(responder)),
        slot_(std::move(admission.slot)),
        cancel_(std::move(admission.cancel)) {}
  InstallTask(const InstallTask&) = delete;
  InstallTask& operator=(const InstallTask&) = delete;

  // Runs when the last shared owner goes. If run was never called, the page is rejected with
  // not_run_reason_ and the slot is freed, so the page is never left waiting.
  ~InstallTask() {
    // The pool dropped the task without running it.
    if (!ran_)
      fail(not_run_reason_);
  }

  void run(Shell& shell, const std::string& base_url, const CommandContext& context) {
    // Set first so the destructor stays silent even if the body throws; fail answers in that case.
    ran_ = true;
    InstallResult result;
    try {
      // An exception skips the worker's own release, so fail frees the slot itself before
      // rejecting.
      result = run_install_worker(shell, base_url, *cancel_, slot_, context);
    } catch (const std::exception& e) {
      return fail(std::string("the task stopped abnormally: ") + e.what());
    } catch (...) {
      return fail("the task stopped abnormally");
    }
    if (result) {
      responder_->resolve(nullptr);
    } else {
      responder_->reject(to_json(result.error()));
    }
  }

  // Changes only the text; the rejection itself still comes from the destructor.
  void not_started(std::string why) { not_run_reason_ = std::move(why); }

 private:
  void fail(const std::string& why) {
    slot_.release();
    responder_->reject(to_json(worker_failed(why)));
  }

  std::shared_ptr<Responder> responder_;
  InstallClaim slot_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
  bool ran_ = false;
  std::string not_run_reason_ = "the task was cancelled";
};

void install(const CommandCall& call, Shell& shell, InstallState& state,
             const CommandContext& context) {
  // args must be an object holding a string baseUrl. A missing key and a wrong type get different
  // texts, sent as plain strings rather than InstallFailure JSON.
  const Json* arg = nullptr;
  if (call.args.is_object()) {
    if (auto it = call.args.find("baseUrl"); it != call.args.end())
      arg = &*it;
  }
  if (arg == nullptr || !arg->is_string()) {
    call.responder->reject(std::string("invalid argument `baseUrl` for command `install`: ") +
                           (arg == nullptr ? "the key is missing" : "expected a string"));
    return;
  }

  // Admission comes before the URL check, so a second install during a running one is refused as
  // already running even if its URL is bad.
  Admission admission = state.admit();
  if (!admission.slot.held()) {
    call.responder->reject(to_json(already_running()));
    return;
  }

  // The text after trim_white_space is what gets checked, quoted in the refusal and passed to the
  // engine.
  std::string base_url(trim_white_space(arg->get_ref<const std::string&>()));
  // The engine downloads under the same rule.
  if (!is_download_url_accepted(base_url, /*allow_loopback=*/true)) {
    // No task will run to release it, so it is freed here.
    admission.slot.release();
    call.responder->reject(to_json(base_url_refused(base_url)));
    return;
  }

  // Shared between this frame and the pool's closure; the destructor's check runs only once both
  // are gone.
  auto task = std::make_shared<InstallTask>(call.responder, std::move(admission));
  try {
    // context is copied into the closure, so its function members outlive this call; shell is
    // captured by reference.
    shell.spawn_blocking([task, &shell, base_url = std::move(base_url), context] {
      task->run(shell, base_url, context);
    });
  } catch (const std::exception& e) {
    // When this function returns, task is the only owner, and its destructor rejects with this
    // reason and frees the slot.
    task->not_started(std::string("the task could not be started: ") + e.what());
  }
}

// Resolves at once even with no install running; it only stores into the running install's flag.
void cancel(const CommandCall& call, Shell&, InstallState& state, const CommandContext&) {
  state.cancel();
  call.responder->resolve(nullptr);
}

void status(const CommandCall& call, Shell& shell, InstallState& state,
            const CommandContext& context) {
  // Only enqueues; the answer comes later from the queue's drain on the pool, in arrival order.
  state.host_calls.run(shell, call.responder, [status = context.status](Responder& responder) {
    responder.resolve(to_json(status()));
  });
}

void verify_summary(const CommandCall& call, Shell& shell, InstallState& state,
                    const CommandContext& context) {
  state.host_calls.run(shell, call.responder, [probes = context.probes](Responder& responder) {
    responder.resolve(to_json(gui::verify_summary(probes)));
  });
}

// Success resolves with the answer text; failure rejects with the error text.
void answer(Responder& responder, const std::expected<std::string, std::string>& answer) {
  answer ? responder.resolve(*answer) : responder.reject(answer.error());
}

void reboot_now(const CommandCall& call, Shell& shell, InstallState& state,
                const CommandContext& context) {
  state.host_calls.run(shell, call.responder, [run = context.run_hidden](Responder& responder) {
    answer(responder, gui::reboot_now(run));
  });
}

void open_desktop(const CommandCall& call, Shell& shell, InstallState& state,
                  const CommandContext&) {
  state.host_calls.run(shell, call.responder,
                       [](Responder& responder) { answer(responder, gui::open_desktop()); });
}

struct PageCommand {
  std::string_view name;
  void (*run)(const CommandCall&, Shell&, InstallState&, const CommandContext&);
};

// Every command the page may call. Only `cancel` answers at once; the others from the pool.
constexpr std::array<PageCommand, 6> kPageCommands = {{
    {"status", status},
    {"cancel", cancel},
    {"install", install},
    {"reboot_now", reboot_now},
    {"open_desktop", open_desktop},
    {"verify_summary", verify_summary},
}};

struct HostCall {
  std::shared_ptr<Responder> responder;
  HostCalls::Answer answer;
};

}  // namespace

// waiting and draining change only under mutex. While draining is true, a drain is scheduled or
// running and will reach anything pushed.
struct HostCalls::Queue {
  std::mutex mutex;
  std::deque<HostCall> waiting;
  bool draining = false;  // a task is on the pool to answer what waits

  class PassOn;
  void drain();
};

// Passes one call's answer on to the page. Answering the last call waiting ends the drain first,
// under the lock: a call the page makes once it has the answer starts a drain of its own, and one
// made before is still answered by this drain, after this answer.
class HostCalls::Queue::PassOn : public Responder {
 public:
  PassOn(Queue& queue, Responder& page) : queue_(queue), page_(page) {}
  void resolve(Json value) override {
    pass_on([&] { page_.resolve(std::move(value)); });
  }
  void reject(Json value) override {
    pass_on([&] { page_.reject(std::move(value)); });
  }
  bool ended_drain() const { return ended_; }

 private:
  // Checking the queue, ending the drain and sending the answer all happen in one lock hold. No
  // call can slip in between the empty check and draining=false, and a call pushed afterwards sees
  // false and schedules its own drain.
  void pass_on(const std::function<void()>& answer) {
    const std::lock_guard lock(queue_.mutex);
    if (!ended_ && queue_.waiting.empty()) {
      queue_.draining = false;
      ended_ = true;
    }
    answer();
  }
  Queue& queue_;
  Responder& page_;
  bool ended_ = false;
};

namespace {

// Turns an exception from the work into a rejection through the same responder.
void answer_one(const HostCalls::Answer& answer, Responder& responder) {
  // On the pool an escaping exception would end the program.
  try {
    answer(responder);
  } catch (const std::exception& e) {
    responder.reject(std::string("the command stopped abnormally: ") + e.what());
  } catch (...) {
    responder.reject("the command stopped abnormally");
  }
}

}  // namespace

// Takes one call at a time and runs it unlocked, so new calls can be queued meanwhile.
void HostCalls::Queue::drain() {
  std::unique_lock lock(mutex);
  while (!waiting.empty()) {
    HostCall call = std::move(waiting.front());
    waiting.pop_front();
    lock.unlock();
    PassOn answer(*this, *call.responder);
    answer_one(call.answer, answer);
    lock.lock();
    // Another drain may own the queue by now.
    if (answer.ended_drain())
      return;
  }
  // Reached only when the queue was seen empty without PassOn ending the drain, as when a call's
  // work sent no answer.
  draining = false;
}

// Shared, so each drain task on the pool keeps the queue alive through its own copy.
HostCalls::HostCalls() : queue_(std::make_shared<Queue>()) {}

void HostCalls::run(Shell& shell, std::shared_ptr<Responder> responder, Answer answer) {
  {
    const std::lock_guard lock(queue_->mutex);
    queue_->waiting.push_back({std::move(responder), std::move(answer)});
    // exchange returns the old flag: true means a drain is already on its way and will reach this
    // call.
    if (std::exchange(queue_->draining, true))
      return;
  }
  try {
    shell.spawn_blocking([queue = queue_] { queue->drain(); });
  } catch (const std::exception& e) {
    // No drain runs, so nothing will answer what waits.
    std::deque<HostCall> stranded;
    {
      const std::lock_guard lock(queue_->mutex);
      // Swapped out under the lock and rejected outside it, so the rejections run without holding
      // the queue's mutex.
      stranded.swap(queue_->waiting);
      queue_->draining = false;
    }
    for (HostCall& call : stranded)
      call.responder->reject(std::string("the command could not be started: ") + e.what());
  }
}

// compare_exchange lets only one caller move in_progress from false to true; every other caller
// gets an empty Admission whose slot is not held.
Admission InstallState::admit() {
  bool idle = false;
  if (!in_progress.compare_exchange_strong(idle, true))
    return {};
  // A fresh flag for each install, so a cancel aimed at one run cannot reach a later one.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    const std::lock_guard lock(running_mutex_);
    running_cancel_ = cancel;
  }
  // The flag is dropped before the slot is freed: after, it could be the next install's.
  return {.slot = InstallClaim([this] {
            {
              const std::lock_guard lock(running_mutex_);
              running_cancel_.reset();
            }
            in_progress.exchange(false);
          }),
          .cancel = std::move(cancel)};
}

// Uses the same mutex as the slot's release, so it never stores into a flag already dropped; with
// no install running it does nothing.
void InstallState::cancel() {
  const std::lock_guard lock(running_mutex_);
  if (running_cancel_)
    running_cancel_->store(true);
}

bool invoke_handler(const CommandCall& call, Shell& shell, InstallState& state,
                    const CommandContext& context) {
  // Searches the six entries by name; an unknown name returns false and is not answered here.
  const auto* command = std::ranges::find(kPageCommands, call.name, &PageCommand::name);
  if (command == kPageCommands.end())
    return false;
  command->run(call, shell, state, context);
  return true;
}

}  // namespace kobrethun::gui
