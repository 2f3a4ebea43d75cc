/*
 * Collects a pipe's whole output and gives Process its move and destruction, which rest on the
 * backend's reset: ending or replacing a Process that still holds an unfinished child kills and
 * reaps that child first.
 */
#include "platform/process.hpp"

// The parts of the process layer that are the same on every backend.
namespace kobrethun::platform {

PipeReader::ReadAll PipeReader::read_to_end() {
  ReadAll out;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    auto n = read_some(chunk);
    // On a read error the bytes read so far stay in the result beside the error; a read of zero
    // ends it without one.
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (*n == 0)
      return out;
    out.bytes.append(chunk.data(), *n);
  }
}

Process::Process(Process&& other) noexcept
    : child_(std::exchange(other.child_, {})),
      id_(other.id_),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    reset();
    child_ = std::exchange(other.child_, {});
    id_ = other.id_;
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Process::~Process() {
  reset();
}

}  // namespace kobrethun::platform
