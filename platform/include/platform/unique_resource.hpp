#pragma once

#include <utility>

namespace kobrethun::platform {

// Owns one system resource of the kind `Traits` names (its `Value`, the `NONE` that stands for
// none, `is_open`, and `close`, true when it worked): closed exactly once, when the owner ends,
// is reset, or is closed early.
template <class Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() = default;
  explicit UniqueResource(Value value) : value_(value) {}
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  explicit operator bool() const { return Traits::is_open(value_); }
  Value get() const { return value_; }
  Value release() { return std::exchange(value_, Traits::NONE); }

  void reset(Value value = Traits::NONE) {
    if (const Value old = std::exchange(value_, value); Traits::is_open(old) && old != value)
      Traits::close(old);
  }

  // For callers that must know whether the close worked (after writing, a failed close may mean
  // lost data): false with the system's error set when it failed, false too when nothing was
  // open.
  bool close() { return *this && Traits::close(release()); }

 private:
  Value value_ = Traits::NONE;
};

}  // namespace kobrethun::platform
