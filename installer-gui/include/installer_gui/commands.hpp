#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "installer_gui/checks.hpp"
#include "installer_gui/hidden_runner.hpp"
#include "installer_gui/install_driver.hpp"
#include "installer_gui/shell_api.hpp"
#include "installer_gui/status.hpp"

namespace kobrethun::gui {

// The page's calls that wait on the host: a process, the disk or the network. Each runs on the
// shell's pool and answers from there, and they take turns in the order the page made them, so no
// answer overtakes an older one (a Retry's `status` is drawn after one still out from before).
class HostCalls {
 public:
  using Answer = std::function<void(Responder&)>;
  void run(Shell& shell, std::shared_ptr<Responder> responder, Answer answer);

 private:
  struct Call {
    std::shared_ptr<Responder> responder;
    Answer answer;
  };
  void answer_oldest();

  std::mutex turn_;  // held while a call runs and answers
  std::mutex waiting_mutex_;
  std::deque<Call> waiting_;
};

// The application's one managed state. The shell keeps it for the life of the process.
struct InstallState {
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> in_progress{false};
  HostCalls host_calls;

  // Takes the one install slot (`in_progress`); an empty claim when an install holds it. Only
  // the claim's end frees the slot.
  InstallClaim admit();
};

// What the commands reach outside themselves. The product uses product(); tests replace the
// engine, the probe ports, the tool runner or the thread start.
struct CommandContext {
  EngineEntry engine;
  std::function<StatusReply()> status;
  ProbeTargets probes;
  HiddenRunner run_hidden;
  std::function<std::thread(std::function<void()>)> start_thread;
  std::chrono::milliseconds cancel_poll{200};

  static CommandContext product();
};

// Takes a page call that is not one of the shell's own. False: the name is not a command, and the
// shell rejects the call with its not-found message.
bool invoke_handler(const CommandCall& call, Shell& shell, InstallState& state);
bool invoke_handler(const CommandCall& call, Shell& shell, InstallState& state,
                    const CommandContext& context);

// Keeps copying the page's cancel request into the engine's flag until it sees one or the worker
// is done.
void watch_cancel_request(const std::atomic<bool>& cancel_requested, const CancelFlag& cancel_token,
                          const std::shared_ptr<std::atomic<bool>>& worker_done,
                          std::chrono::milliseconds poll = std::chrono::milliseconds(200));

// The body run on the shell's blocking pool for one admitted install; frees `slot` before it
// returns.
InstallResult run_install_worker(Shell& shell, const std::string& base_url,
                                 std::atomic<bool>& cancel_requested, InstallClaim& slot,
                                 const CommandContext& context);

}  // namespace kobrethun::gui
