#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "installer_gui/checks.hpp"
#include "installer_gui/hidden_runner.hpp"
#include "installer_gui/install_driver.hpp"
#include "installer_gui/shell_api.hpp"
#include "installer_gui/status.hpp"

namespace kobrethun::gui {

// The page's calls that wait on the host: a process, the disk or the network. One task on the
// shell's pool answers them one at a time in the order the page made them, so no answer overtakes
// an older one (a Retry's `status` is drawn after one still out from before), and a call that
// hangs holds one pool thread, not one for each call behind it.
class HostCalls {
 public:
  using Answer = std::function<void(Responder&)>;
  HostCalls();
  void run(Shell& shell, std::shared_ptr<Responder> responder, Answer answer);

 private:
  struct Queue;
  // Shared with the running task: the state that owns this may be gone before the task ends.
  std::shared_ptr<Queue> queue_;
};

// One admitted install: its hold on the install slot and its own cancel flag, which the engine
// reads for as long as it runs.
struct Admission {
  InstallClaim slot;
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// The application's one managed state. The shell keeps it for the life of the process.
class InstallState {
 public:
  std::atomic<bool> in_progress{false};
  HostCalls host_calls;

  // Takes the one install slot (`in_progress`) with a new cancel flag; an empty slot when an
  // install holds it. Only the slot's end frees it.
  Admission admit();
  // Sets the running install's flag; with none running there is nothing to stop.
  void cancel();

 private:
  std::mutex running_mutex_;
  std::shared_ptr<std::atomic<bool>> running_cancel_;
};

// What the commands reach outside themselves. The product uses product(); tests replace the
// engine, the status, the probe ports or the tool runner.
struct CommandContext {
  EngineEntry engine;
  std::function<StatusReply()> status;
  ProbeTargets probes;
  HiddenRunner run_hidden;

  static CommandContext product();
};

// Takes a page call that is not one of the shell's own. False: the name is not a command, and the
// shell rejects the call with its not-found message.
bool invoke_handler(const CommandCall& call, Shell& shell, InstallState& state);
bool invoke_handler(const CommandCall& call, Shell& shell, InstallState& state,
                    const CommandContext& context);

}  // namespace kobrethun::gui
