// Owning pointers to objects of C libraries, released by the library's own function.
#pragma once

#include <memory>

namespace pexa {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace pexa
