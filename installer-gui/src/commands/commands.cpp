#include "installer_gui/commands.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "installer_gui/desktop.hpp"
#include "installer_gui/restart.hpp"
#include "platform/environment.hpp"

namespace kobrethun::gui {

namespace {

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

// One admitted install's task on the blocking pool. Whatever happens to the task, the page gets
// exactly one answer and the install slot is freed.
class InstallTask {
 public:
  InstallTask(std::shared_ptr<Responder> responder, std::atomic<bool>& in_progress)
      : responder_(std::move(responder)), in_progress_(in_progress) {}
  InstallTask(const InstallTask&) = delete;
  InstallTask& operator=(const InstallTask&) = delete;

  ~InstallTask() {
    // The pool dropped the task without running it.
    if (!ran_)
      fail(not_run_reason_);
  }

  void run(Shell& shell, const std::string& base_url, std::atomic<bool>& cancel_requested,
           const CommandContext& context) {
    ran_ = true;
    InstallResult result;
    try {
      result = run_install_worker(shell, base_url, cancel_requested, in_progress_, context);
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

  void not_started(std::string why) { not_run_reason_ = std::move(why); }

 private:
  void fail(const std::string& why) {
    in_progress_.exchange(false);
    responder_->reject(to_json(worker_failed(why)));
  }

  std::shared_ptr<Responder> responder_;
  std::atomic<bool>& in_progress_;
  bool ran_ = false;
  std::string not_run_reason_ = "the task was cancelled";
};

void install(const CommandCall& call, Shell& shell, InstallState& state,
             const CommandContext& context) {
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

  bool idle = false;
  if (!state.in_progress.compare_exchange_strong(idle, true)) {
    call.responder->reject(to_json(already_running()));
    return;
  }
  // A cancel given while no install ran must not stop this one.
  state.cancel_requested.exchange(false);

  std::string base_url = trim_white_space(arg->get_ref<const std::string&>());
  if (!base_url_accepted(base_url)) {
    state.in_progress.exchange(false);
    call.responder->reject(to_json(base_url_refused(base_url)));
    return;
  }

  auto task = std::make_shared<InstallTask>(call.responder, state.in_progress);
  try {
    shell.spawn_blocking([task, &shell, &state, base_url = std::move(base_url), context] {
      task->run(shell, base_url, state.cancel_requested, context);
    });
  } catch (const std::exception& e) {
    task->not_started(std::string("the task could not be started: ") + e.what());
  }
}

// Decodes the code point that starts at `i`; the text is valid UTF-8 (it came from JSON).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + length > s.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t cp = length == 1 ? b : b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool loopback_mirror(std::string_view url) {
  for (const std::string_view prefix : {"http://127.0.0.1", "http://localhost"}) {
    if (!url.starts_with(prefix))
      continue;
    std::string_view rest = url.substr(prefix.size());
    if (rest.empty() || rest.front() == '/')
      return true;
    if (rest.front() != ':')
      return false;
    // Only a port may follow: "http://localhost:80@evil.example/" names the host after the '@'.
    const std::string_view port = rest.substr(1, rest.find('/') - 1);
    return port.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(code_point_at(text, begin, length)))
      break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t length = 0;
    if (!is_white_space(code_point_at(text, start, length)))
      break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool base_url_accepted(std::string_view url) {
  return url.starts_with("https://") || loopback_mirror(url);
}

std::string command_not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void watch_cancel_request(const std::atomic<bool>& cancel_requested, const CancelFlag& cancel_token,
                          const std::shared_ptr<std::atomic<bool>>& worker_done,
                          std::chrono::milliseconds poll) {
  for (;;) {
    const bool cancel = cancel_requested.load();
    if (cancel)
      cancel_token->exchange(true);
    if (cancel || worker_done->load())
      return;
    platform::sleep_for(poll);
  }
}

InstallResult run_install_worker(Shell& shell, const std::string& base_url,
                                 std::atomic<bool>& cancel_requested,
                                 std::atomic<bool>& in_progress, const CommandContext& context) {
  const CancelFlag cancel_token = make_cancel_flag();
  const auto worker_done = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher = context.start_thread(
      [&cancel_requested, cancel_token, worker_done, poll = context.cancel_poll] {
        watch_cancel_request(cancel_requested, cancel_token, worker_done, poll);
      });
  // Also on an abnormal stop, so no watcher polls on after its install.
  struct StopWatcher {
    std::thread& thread;
    const std::shared_ptr<std::atomic<bool>>& done;
    ~StopWatcher() {
      done->exchange(true);
      if (thread.joinable())
        thread.join();
    }
  };
  InstallResult result;
  {
    const StopWatcher stop{watcher, worker_done};
    result = drive_install(
        base_url, [&shell](const InstallProgress& p) { emit_install_progress(shell, p); },
        cancel_token, context.engine);
  }
  in_progress.exchange(false);
  return result;
}

bool invoke_handler(const CommandCall& call, Shell& shell, InstallState& state,
                    const CommandContext& context) {
  const std::string& name = call.name;
  if (name == "status") {
    call.responder->resolve(to_json(context.status()));
  } else if (name == "cancel") {
    state.cancel_requested.exchange(true);
    call.responder->resolve(nullptr);
  } else if (name == "install") {
    install(call, shell, state, context);
  } else if (name == "reboot_now") {
    auto answer = reboot_now(context.run_hidden);
    answer ? call.responder->resolve(*answer) : call.responder->reject(answer.error());
  } else if (name == "open_desktop") {
    auto answer = open_desktop();
    answer ? call.responder->resolve(*answer) : call.responder->reject(answer.error());
  } else if (name == "verify_summary") {
    call.responder->resolve(to_json(verify_summary(context.probes)));
  } else {
    return false;
  }
  return true;
}

}  // namespace kobrethun::gui
