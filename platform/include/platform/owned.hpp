#pragma once

// An owning handle for a C library's object: let go once, by the function that matches how it
// was obtained, when the handle ends.

#include <memory>

namespace kobrethun::platform {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace kobrethun::platform
