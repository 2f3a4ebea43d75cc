#pragma once

// Windows only. Free of <windows.h>, so that portable headers can hold a handle without
// bringing its macros to everyone who includes them; the close is in the platform library.

#include <cstdint>
#include <utility>

namespace kobrethun::platform::win32 {

// Owns a kernel handle (a HANDLE is a void*), closed exactly once; both null and
// INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  explicit operator bool() const { return is_handle(h_); }
  void* get() const { return h_; }
  void* release() { return std::exchange(h_, nullptr); }

  void reset(void* h = nullptr) {
    if (void* const old = std::exchange(h_, h); is_handle(old) && old != h)
      close_handle(old);
  }

  // For callers that must know whether the close worked: false with GetLastError set when it
  // failed, false too when nothing was open.
  bool close() { return *this && close_handle(release()); }

 private:
  static bool is_handle(void* h) {
    return h != nullptr && h != reinterpret_cast<void*>(std::intptr_t{-1});
  }
  // CloseHandle: true when it worked.
  static bool close_handle(void* h);

  void* h_ = nullptr;
};

}  // namespace kobrethun::platform::win32
