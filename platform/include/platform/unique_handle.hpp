#pragma once

// Windows only.

#include <windows.h>

#include <utility>

namespace kobrethun::platform::win32 {

// Owns a kernel handle, closed exactly once; both null and INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  explicit operator bool() const { return is_handle(h_); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }

  void reset(HANDLE h = nullptr) {
    if (const HANDLE old = std::exchange(h_, h); is_handle(old) && old != h)
      ::CloseHandle(old);
  }

  // For callers that must know whether the close worked: false with GetLastError set when it
  // failed, false too when nothing was open.
  bool close() { return *this && ::CloseHandle(release()) != FALSE; }

 private:
  static bool is_handle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

  HANDLE h_ = nullptr;
};

}  // namespace kobrethun::platform::win32
