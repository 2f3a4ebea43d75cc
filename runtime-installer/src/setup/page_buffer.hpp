#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace kobrethun {

// A read buffer that starts on a page boundary. The kernel copies file and socket data into an
// aligned destination several times faster than into one a few bytes into a page, which is
// where a large plain allocation (served by mmap behind a 16-byte header) ends up.
class PageBuffer {
 public:
  static constexpr std::align_val_t ALIGNMENT{4096};

  explicit PageBuffer(std::size_t size)
      : data_(static_cast<char*>(::operator new(size, ALIGNMENT))), size_(size) {}

  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(char* p) const { ::operator delete(p, ALIGNMENT); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_;
};

}  // namespace kobrethun
