/*
 * Starts and tracks child processes with posix_spawnp. spawn sets up file actions so the child
 * reads /dev/null, sends each output to the null device, a file or a pipe whose read end the
 * Process keeps, inherits no descriptor from 3 up, and starts with default signals. The Process
 * holds the pid and, once reaped, the exit code: the wait calls reap and cache it, terminate only
 * signals, reset kills and reaps an unfinished child, and release leaves reaping to a background
 * thread. capture_output drains both pipes, then waits for the exit.
 */
#include "platform/process.hpp"

#include "../common/capture_stop.hpp"
#include "errno_error.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace kobrethun::platform {

namespace {

using posix::last_error;

constexpr int PIPE_CAPACITY = 64 * 1024;
constexpr std::size_t READ_CHUNK = 64 * 1024;

// posix_spawn keeps its attributes and file actions in objects that must be destroyed.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// Normal exits give their status, deaths by signal the negated signal number, anything else -1;
// for example SIGKILL (9) gives -9 and exit(3) gives 3.
std::int32_t decode_status(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return -WTERMSIG(status);
  return -1;
}

// Waits for the child, retrying when a signal interrupts us.
pid_t wait_pid(pid_t pid, int* status, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR)
      return r;
  }
}

// Wires one output stream of the child. The parent's read end (for a pipe) goes to `reader`;
// `keep` holds the descriptor the child gets until the spawn is done.
std::error_code wire_output(const OutputTarget& target, int child_fd, SpawnActions& sa,
                            PipeReader& reader, UniqueFd& keep) {
  // The child opens /dev/null itself, so nothing is held in the parent.
  if (std::holds_alternative<ToNull>(target)) {
    if (int e = posix_spawn_file_actions_addopen(&sa.actions, child_fd, "/dev/null", O_WRONLY, 0))
      return {e, std::generic_category()};
    return {};
  }
  if (const auto* file = std::get_if<ToFile>(&target)) {
    // Opened close-on-exec in the parent; the dup2 in the child makes descriptor child_fd without
    // that flag, so only that copy survives the exec.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (file->append ? O_APPEND : O_TRUNC);
    UniqueFd fd(::open(file->path.c_str(), flags, 0644));
    if (!fd)
      return last_error();
    if (int e = posix_spawn_file_actions_adddup2(&sa.actions, fd.get(), child_fd))
      return {e, std::generic_category()};
    // The file actions refer to the descriptor by number, so it must stay open until posix_spawnp
    // has run.
    keep = std::move(fd);
    return {};
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return last_error();
  reader = PipeReader(fds[0]);
  UniqueFd write_end(fds[1]);
  // Linux gives 64 KiB by default, but less once the user's pipe budget is spent.
  if (::fcntl(fds[0], F_GETPIPE_SZ) < PIPE_CAPACITY)
    ::fcntl(fds[0], F_SETPIPE_SZ, PIPE_CAPACITY);
  if (int e = posix_spawn_file_actions_adddup2(&sa.actions, write_end.get(), child_fd))
    return {e, std::generic_category()};
  keep = std::move(write_end);
  return {};
}

// A descriptor that becomes readable when the child ends (glibc 2.36 has no wrapper).
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// poll() counts whole milliseconds; rounding up never wakes us before the deadline.
int poll_timeout_ms(std::chrono::nanoseconds remaining) {
  // For example 1.2 ms remaining becomes 2 ms, and anything beyond INT_MAX milliseconds is
  // clamped.
  if (remaining <= std::chrono::nanoseconds::zero())
    return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] { wait_pid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until we exit, which harms nothing else.
  }
}

}  // namespace

std::expected<std::size_t, std::error_code> PipeReader::read_some(std::span<char> buffer) {
  if (!handle_)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  for (;;) {
    const ssize_t n = ::read(handle_.get(), buffer.data(), buffer.size());
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return std::unexpected(last_error());
  }
}

std::expected<bool, std::error_code> PipeReader::wait_readable(std::chrono::milliseconds timeout) {
  if (!handle_)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  pollfd p{handle_.get(), POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r < 0) {
    if (errno == EINTR)
      return false;
    return std::unexpected(last_error());
  }
  return r > 0;
}

std::expected<Process, std::error_code> Process::spawn(const SpawnOptions& options) {
  SpawnActions sa;
  Process process;
  // These hold the parent's copies of the child's output descriptors; they close when spawn
  // returns, which lets a pipe reader see the end once the child and anything it started have
  // closed theirs.
  UniqueFd child_out, child_err;

  // Standard input is /dev/null, so a child that reads it gets end of file at once instead of
  // waiting on the caller's input.
  if (int e = posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0))
    return std::unexpected(std::error_code(e, std::generic_category()));
  if (auto e = wire_output(options.stdout_target, 1, sa, process.stdout_, child_out))
    return std::unexpected(e);
  if (auto e = wire_output(options.stderr_target, 2, sa, process.stderr_, child_err))
    return std::unexpected(e);
  // Descriptors opened elsewhere without close-on-exec must not reach the child either.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3))
    return std::unexpected(std::error_code(e, std::generic_category()));
  if (options.working_directory) {
    if (int e =
            posix_spawn_file_actions_addchdir_np(&sa.actions, options.working_directory->c_str()))
      return std::unexpected(std::error_code(e, std::generic_category()));
  }

  // The child starts with default signal handling and nothing blocked, whatever this process
  // (or a library in it, such as one that ignores SIGPIPE) has set up.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  // argv[0] is the program as given; posix_spawnp searches PATH when it has no slash.
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int e = ::posix_spawnp(&pid, options.program.c_str(), &sa.actions, &sa.attr, argv.data(),
                             environ))
    return std::unexpected(std::error_code(e, std::generic_category()));
  // child_ stays 0 until here, so a failure above leaves a Process whose destruction kills
  // nothing.
  process.child_ = pid;
  process.id_ = static_cast<std::uint32_t>(pid);
  return process;
}

void Process::reset() noexcept {
  // A cached exit code means the child was already reaped and its pid may belong to another
  // process by now, so it gets no signal.
  if (child_ > 0 && !exit_code_) {
    ::kill(child_, SIGKILL);
    // The blocking wait after SIGKILL reaps the child so it does not stay a zombie.
    wait_pid(child_, nullptr, 0);
  }
  child_ = 0;
  exit_code_.reset();
  stdout_.close();
  stderr_.close();
}

std::expected<std::optional<std::int32_t>, std::error_code> Process::try_wait() {
  // The exit code is cached because a reaped child cannot be waited for again.
  if (exit_code_)
    return exit_code_;
  if (child_ <= 0)
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  const pid_t r = wait_pid(child_, &status, WNOHANG);
  if (r < 0)
    return std::unexpected(last_error());
  if (r == 0)
    return std::nullopt;
  exit_code_ = decode_status(status);
  return exit_code_;
}

std::expected<std::optional<std::int32_t>, std::error_code> Process::wait_for(
    std::chrono::nanoseconds timeout) {
  auto state = try_wait();
  // An error, a known exit or a timeout of zero or less returns the first check's answer without
  // sleeping.
  if (!state || state->has_value() || timeout <= std::chrono::nanoseconds::zero())
    return state;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Without a pidfd (no descriptor left, an older kernel) the wait is a plain sleep, as a poll
  // would have been: slower, but no new way for a wait to fail.
  const auto sleep_then_query = [&] {
    std::this_thread::sleep_until(deadline);
    return try_wait();
  };
  // The pidfd becomes readable when the child ends, so poll wakes at the exit instead of at the
  // deadline.
  UniqueFd pidfd(open_pidfd(child_));
  if (!pidfd)
    return sleep_then_query();
  for (;;) {
    pollfd p{pidfd.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, poll_timeout_ms(deadline - std::chrono::steady_clock::now()));
    if (r < 0 && errno != EINTR)
      return sleep_then_query();
    if (r > 0)
      return try_wait();
    // A poll that timed out or was interrupted loops until the deadline has passed, then reports
    // whatever try_wait finds.
    if (std::chrono::steady_clock::now() >= deadline)
      return try_wait();
  }
}

std::expected<std::int32_t, std::error_code> Process::wait() {
  if (exit_code_)
    return *exit_code_;
  if (child_ <= 0)
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  if (wait_pid(child_, &status, 0) < 0)
    return std::unexpected(last_error());
  exit_code_ = decode_status(status);
  return *exit_code_;
}

std::expected<void, std::error_code> Process::terminate() {
  if (exit_code_)
    return {};
  if (child_ <= 0)
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  // Only sends SIGKILL; the child is reaped later by wait, try_wait, wait_for or reset.
  if (::kill(child_, SIGKILL) != 0)
    return std::unexpected(last_error());
  return {};
}

void Process::release() {
  // Clearing child_ keeps reset from killing the child; the pipes stay with the Process.
  if (child_ > 0 && !exit_code_)
    reap_in_background(child_);
  child_ = 0;
}

std::expected<void, std::error_code> spawn_detached(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::filesystem::path>& working_directory) {
  // Both outputs go to the null device, so no pipe is left for anyone to drain.
  SpawnOptions options(program, args);
  options.stdout_target = ToNull{};
  options.stderr_target = ToNull{};
  options.working_directory = working_directory;
  auto process = Process::spawn(options);
  if (!process)
    return std::unexpected(process.error());
  process->release();
  return {};
}

std::expected<CapturedOutput, std::error_code> capture_output(Process& process,
                                                              const std::function<bool()>& stop) {
  CapturedOutput out;
  // Both pipes are read in one poll loop, so a child blocked writing one full pipe never stalls
  // while the other is read.
  PipeReader* pipes[2] = {&process.stdout_pipe(), &process.stderr_pipe()};
  std::string* sinks[2] = {&out.stdout_bytes, &out.stderr_bytes};
  std::string chunk(READ_CHUNK, '\0');
  // Only a stop check needs the wait for output to end by itself.
  const int timeout_ms = stop ? static_cast<int>(CAPTURE_STOP_INTERVAL.count()) : -1;
  for (;;) {
    pollfd fds[2];
    int which[2];
    nfds_t count = 0;
    // The poll set is rebuilt each round from the pipes still open; a target that is no pipe never
    // opens one, so with neither the loop ends at once.
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i]->is_open())
        continue;
      fds[count] = pollfd{pipes[i]->native_handle(), POLLIN, 0};
      which[count++] = i;
    }
    if (count == 0)
      break;
    // The stop check runs once per round, at least every CAPTURE_STOP_INTERVAL while output is
    // quiet.
    if (stop && stop())
      return stop_capture(process);
    if (::poll(fds, count, timeout_ms) < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    for (nfds_t k = 0; k < count; ++k) {
      // POLLHUP and POLLERR also set revents, and the read then reports the end or the error.
      if (fds[k].revents == 0)
        continue;
      const int i = which[k];
      auto n = pipes[i]->read_some(chunk);
      if (!n)
        return std::unexpected(n.error());
      if (*n == 0) {
        pipes[i]->close();
      } else {
        sinks[i]->append(chunk.data(), *n);
      }
    }
  }
  auto code = wait_unless_stopped(process, stop);
  if (!code)
    return std::unexpected(code.error());
  out.code = *code;
  return out;
}

}  // namespace kobrethun::platform
