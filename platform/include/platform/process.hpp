#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#ifdef _WIN32
#include "platform/unique_handle.hpp"
#else
#include <sys/types.h>

#include "platform/unique_fd.hpp"
#endif

namespace kobrethun::platform {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// The read end of a child's output pipe. Owns its handle; closed on destruction.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(NativeHandle handle) : handle_(handle) {}

  bool is_open() const { return static_cast<bool>(handle_); }
  void close() { handle_.reset(); }
  NativeHandle native_handle() const { return handle_.get(); }

  // Blocks until some bytes arrive; 0 means the writer closed its end.
  std::expected<std::size_t, std::error_code> read_some(std::span<char> buffer);

  // True when a read would not block (data or end of stream), false when the time ran out.
  std::expected<bool, std::error_code> wait_readable(std::chrono::milliseconds timeout);

  struct ReadAll {
    std::string bytes;
    // Set when a read failed; bytes then hold what came before the failure.
    std::error_code error;
  };
  // Reads in chunks until the writer closes its end.
  ReadAll read_to_end();

 private:
#ifdef _WIN32
  win32::UniqueHandle handle_;
#else
  UniqueFd handle_;
#endif
};

// Where a child's standard output or standard error goes.
struct ToPipe {};
struct ToNull {};
struct ToFile {
  std::filesystem::path path;
  bool append = false;  // else the file is created or truncated
};
using OutputTarget = std::variant<ToPipe, ToNull, ToFile>;

struct SpawnOptions {
  explicit SpawnOptions(std::string program_name, std::vector<std::string> arguments = {})
      : program(std::move(program_name)), args(std::move(arguments)) {}

  // A bare name is looked up through the program search (PATH); a name with a separator is used as
  // is.
  std::string program;
  std::vector<std::string> args;  // without the program name
  OutputTarget stdout_target = ToPipe{};
  OutputTarget stderr_target = ToPipe{};
  std::optional<std::filesystem::path> working_directory;
};

// A started child. Standard input is always the null device, and the child inherits no handle
// of ours besides its three standard streams.
//
// Destroying a Process whose child has not been reaped kills the child and reaps it, so no run
// leaves anything behind; release() is the way to let a child live on.
class Process {
 public:
  static std::expected<Process, std::error_code> spawn(const SpawnOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The pipes exist only for ToPipe targets; callers may move them out.
  PipeReader& stdout_pipe() { return stdout_; }
  PipeReader& stderr_pipe() { return stderr_; }

  // Exit code when the child has ended, nullopt while it runs. Never blocks.
  // A child killed by a signal reports the negated signal number.
  std::expected<std::optional<std::int32_t>, std::error_code> try_wait();

  // Blocks until the child ends or the timeout passes, whichever comes first, and returns at
  // once when it ends: exit code as try_wait, nullopt when the time ran out.
  std::expected<std::optional<std::int32_t>, std::error_code> wait_for(
      std::chrono::nanoseconds timeout);

  // Blocks without limit until the child ends.
  std::expected<std::int32_t, std::error_code> wait();

  // Hard kill; the child is not waited for.
  std::expected<void, std::error_code> terminate();

  // Gives up ownership of the child without waiting for or killing it; it is reaped in the
  // background when it ends. The pipes stay with this object.
  void release();

  std::uint32_t id() const { return id_; }
  bool exited() const { return exit_code_.has_value(); }

 private:
  Process() = default;
  void reset() noexcept;

#ifdef _WIN32
  using Child = win32::UniqueHandle;
#else
  // The process id: a number with nothing to close; 0, never a child's, for none.
  using Child = pid_t;
#endif
  // Empty once released.
  Child child_{};
  std::uint32_t id_ = 0;
  std::optional<std::int32_t> exit_code_;
  PipeReader stdout_;
  PipeReader stderr_;
};

// Starts a program that is not waited for and owes us nothing: no handles kept, and no zombie
// left when it ends. POSIX: standard streams on the null device. Windows: a program of the user's
// (the desktop), so no CREATE_NO_WINDOW, and it takes this process's standard handles.
std::expected<void, std::error_code> spawn_detached(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::filesystem::path>& working_directory = std::nullopt);

struct CapturedOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t code = -1;
};

// How often capture_output asks its stop check.
inline constexpr std::chrono::milliseconds CAPTURE_STOP_INTERVAL{100};

// Reads both pipes while the child runs, so a child that writes a lot to either stream never
// blocks on a full pipe, then waits for its exit. Fails on a read or wait failure.
//
// With a stop check, asked every CAPTURE_STOP_INTERVAL until the output is complete: when it
// answers true the child is killed and the capture fails with operation_canceled at once, even
// while another process still holds the child's pipes open.
std::expected<CapturedOutput, std::error_code> capture_output(
    Process& process, const std::function<bool()>& stop = {});

}  // namespace kobrethun::platform
