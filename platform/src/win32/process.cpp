#include "platform/process.hpp"

#include <algorithm>
#include <limits>

#include "../common/capture_stop.hpp"
#include "command_line.hpp"
#include "platform/unique_handle.hpp"
#include "wide.hpp"

namespace kobrethun::platform {

namespace {

using win32::last_error;
using win32::UniqueHandle;

constexpr DWORD PIPE_CAPACITY = 64 * 1024;

// Opens the null device for the child, inheritable (the handle list still decides).
std::expected<UniqueHandle, std::error_code> open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h)
    return std::unexpected(last_error());
  return h;
}

// Wires one output stream of the child: the handle the child gets, and for a pipe the parent's
// read end in `reader`.
std::expected<UniqueHandle, std::error_code> wire_output(const OutputTarget& target,
                                                         PipeReader& reader) {
  if (std::holds_alternative<ToNull>(target))
    return open_null(GENERIC_WRITE);
  if (const auto* file = std::get_if<ToFile>(&target)) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Appending is FILE_APPEND_DATA alone, so every write of the child lands at the end.
    const DWORD access = file->append ? (FILE_APPEND_DATA | SYNCHRONIZE) : GENERIC_WRITE;
    UniqueHandle h(::CreateFileW(
        file->path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
        file->append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h)
      return std::unexpected(last_error());
    return h;
  }
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, PIPE_CAPACITY))
    return std::unexpected(last_error());
  reader = PipeReader(read_end);
  UniqueHandle child_end(write_end);
  if (!::SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return std::unexpected(last_error());
  return child_end;
}

// Limits what the child inherits to exactly `handles`, whatever else is inheritable in this
// process (other threads may be starting children of their own at the same moment).
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~HandleList() {
    if (ready_)
      ::DeleteProcThreadAttributeList(list());
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;

  std::error_code init() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size))
      return last_error();
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return last_error();
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool ready_ = false;
};

struct Started {
  UniqueHandle process;
  DWORD id = 0;
};

// CreateProcessW with exactly the given standard handles inherited.
std::expected<Started, std::error_code> create_process(
    const std::string& program, const std::vector<std::string>& args, HANDLE in, HANDLE out,
    HANDLE err, DWORD flags, const std::optional<std::filesystem::path>& working_directory) {
  auto image = win32::find_program(program);
  if (!image)
    return std::unexpected(image.error());
  std::wstring command_line = win32::build_command_line(*image, args);

  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        std::find(inherited.begin(), inherited.end(), h) == inherited.end())
      inherited.push_back(h);
  }
  HandleList list(inherited);
  if (!inherited.empty()) {
    if (auto e = list.init())
      return std::unexpected(e);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  if (!inherited.empty()) {
    si.lpAttributeList = list.list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring cwd = working_directory ? working_directory->wstring() : std::wstring();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(image->c_str(), command_line.data(), nullptr, nullptr,
                        inherited.empty() ? FALSE : TRUE, flags, nullptr,
                        working_directory ? cwd.c_str() : nullptr, &si.StartupInfo, &pi))
    return std::unexpected(last_error());
  ::CloseHandle(pi.hThread);
  return Started{UniqueHandle(pi.hProcess), pi.dwProcessId};
}

// WaitForSingleObject counts milliseconds below INFINITE; rounded up so a wait never ends early.
DWORD wait_ms(std::chrono::nanoseconds remaining) {
  if (remaining <= std::chrono::nanoseconds::zero())
    return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

}  // namespace

std::expected<std::size_t, std::error_code> PipeReader::read_some(std::span<char> buffer) {
  if (!handle_)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(handle_.get(), buffer.data(), want, &n, nullptr)) {
    // The writer closing its end is the end of the stream, not an error.
    if (::GetLastError() == ERROR_BROKEN_PIPE)
      return 0;
    return std::unexpected(last_error());
  }
  return static_cast<std::size_t>(n);
}

std::expected<bool, std::error_code> PipeReader::wait_readable(std::chrono::milliseconds timeout) {
  if (!handle_)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // Anonymous pipes cannot be waited on: peek, with pauses that grow to 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  DWORD pause = 1;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(handle_.get(), nullptr, 0, nullptr, &available, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE)
        return true;  // a read now returns the end of the stream at once
      return std::unexpected(last_error());
    }
    if (available > 0)
      return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return false;
    ::Sleep(std::min(pause, wait_ms(deadline - now)));
    pause = std::min<DWORD>(pause * 2, 10);
  }
}

std::expected<Process, std::error_code> Process::spawn(const SpawnOptions& options) {
  Process process;
  auto in = open_null(GENERIC_READ);
  if (!in)
    return std::unexpected(in.error());
  auto out = wire_output(options.stdout_target, process.stdout_);
  if (!out)
    return std::unexpected(out.error());
  auto err = wire_output(options.stderr_target, process.stderr_);
  if (!err)
    return std::unexpected(err.error());
  auto started =
      create_process(options.program, options.args, in->get(), out->get(), err->get(),
                     CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, options.working_directory);
  if (!started)
    return std::unexpected(started.error());
  process.child_ = std::move(started->process);
  process.id_ = started->id;
  return process;
}

void Process::reset() noexcept {
  if (child_ && !exit_code_) {
    ::TerminateProcess(child_.get(), 1);
    ::WaitForSingleObject(child_.get(), INFINITE);
  }
  child_.reset();
  exit_code_.reset();
  stdout_.close();
  stderr_.close();
}

std::expected<std::optional<std::int32_t>, std::error_code> Process::try_wait() {
  return wait_for(std::chrono::nanoseconds::zero());
}

std::expected<std::optional<std::int32_t>, std::error_code> Process::wait_for(
    std::chrono::nanoseconds timeout) {
  if (exit_code_)
    return exit_code_;
  if (!child_)
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  const HANDLE h = child_.get();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const DWORD r = ::WaitForSingleObject(h, wait_ms(deadline - std::chrono::steady_clock::now()));
    if (r == WAIT_FAILED)
      return std::unexpected(last_error());
    if (r == WAIT_OBJECT_0)
      break;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
  }
  DWORD status = 0;
  if (!::GetExitCodeProcess(h, &status))
    return std::unexpected(last_error());
  // NTSTATUS values such as 0xC0000005 read as negative numbers.
  exit_code_ = static_cast<std::int32_t>(status);
  return exit_code_;
}

std::expected<std::int32_t, std::error_code> Process::wait() {
  for (;;) {
    auto state = wait_for(std::chrono::hours(24));
    if (!state)
      return std::unexpected(state.error());
    if (*state)
      return **state;
  }
}

std::expected<void, std::error_code> Process::terminate() {
  if (exit_code_)
    return {};
  if (!child_)
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  const HANDLE h = child_.get();
  if (!::TerminateProcess(h, 1)) {
    const auto error = last_error();
    // A child that has just ended refuses termination; that is no failure.
    if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0)
      return {};
    return std::unexpected(error);
  }
  return {};
}

void Process::release() {
  // Windows keeps no zombie: closing our handle is all there is to let the child go.
  child_.reset();
}

std::expected<void, std::error_code> spawn_detached(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::filesystem::path>& working_directory) {
  // A program of the user's own, not a hidden tool: it may show its console, takes this
  // process's standard handles and, unless told otherwise, its working directory.
  std::vector<UniqueHandle> copies;
  HANDLE std_handles[3] = {};
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    const HANDLE own = ::GetStdHandle(ids[i]);
    HANDLE copy = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
      copies.emplace_back(copy);
      std_handles[i] = copy;
    }
  }
  auto started = create_process(program, args, std_handles[0], std_handles[1], std_handles[2],
                                CREATE_UNICODE_ENVIRONMENT, working_directory);
  if (!started)
    return std::unexpected(started.error());
  return {};
}

namespace {

// A pipe read to its end on a thread of its own. Destroying it breaks off a read that still
// waits: whoever else holds the pipe open (a process the child started) may never close it.
class PipeDrain {
 public:
  explicit PipeDrain(PipeReader& pipe) : pipe_(pipe) {}
  ~PipeDrain() {
    if (!thread_)
      return;
    // A cancel that comes before the thread's next read misses it, so it is sent until the
    // thread has ended.
    do {
      ::CancelSynchronousIo(thread_.get());
    } while (::WaitForSingleObject(thread_.get(), 10) == WAIT_TIMEOUT);
  }
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;

  std::error_code start() {
    if (!pipe_.is_open())
      return {};
    thread_.reset(::CreateThread(nullptr, 0, &PipeDrain::run, this, 0, nullptr));
    return thread_ ? std::error_code() : last_error();
  }

  // True once the pipe has been read to its end or a read failed.
  std::expected<bool, std::error_code> finished(DWORD timeout_ms) const {
    if (!thread_)
      return true;
    const DWORD r = ::WaitForSingleObject(thread_.get(), timeout_ms);
    if (r == WAIT_FAILED)
      return std::unexpected(last_error());
    return r == WAIT_OBJECT_0;
  }

  PipeReader::ReadAll& result() { return result_; }

 private:
  static DWORD WINAPI run(void* self) {
    auto* drain = static_cast<PipeDrain*>(self);
    drain->result_ = drain->pipe_.read_to_end();
    return 0;
  }

  PipeReader& pipe_;
  PipeReader::ReadAll result_;
  UniqueHandle thread_;
};

}  // namespace

// Both pipes are read on threads of their own: a child that fills either never blocks, and this
// thread is free to ask the stop check.
std::expected<CapturedOutput, std::error_code> capture_output(Process& process,
                                                              const std::function<bool()>& stop) {
  PipeDrain drains[2] = {PipeDrain(process.stdout_pipe()), PipeDrain(process.stderr_pipe())};
  for (PipeDrain& drain : drains) {
    if (auto e = drain.start())
      return std::unexpected(e);
  }
  // Output before the exit code: a failed read ends the capture at once, not after a child that
  // may never end.
  const DWORD step = stop ? wait_ms(CAPTURE_STOP_INTERVAL) : INFINITE;
  for (PipeDrain& drain : drains) {
    for (;;) {
      auto done = drain.finished(step);
      if (!done)
        return std::unexpected(done.error());
      if (*done)
        break;
      if (stop())  // a wait without limit never gets here
        return stop_capture(process);
    }
    if (drain.result().error)
      return std::unexpected(drain.result().error);
  }
  auto code = wait_unless_stopped(process, stop);
  if (!code)
    return std::unexpected(code.error());
  process.stdout_pipe().close();
  process.stderr_pipe().close();
  return CapturedOutput{std::move(drains[0].result().bytes), std::move(drains[1].result().bytes),
                        *code};
}

}  // namespace kobrethun::platform
