// The allocation of the search's large per-thread and shared tables.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tamrel {

// n zeroed elements of T, released with std::free. calloc hands out zero
// pages for tables this large, so a thread that only touches part of its
// table never commits the rest. T must be valid when all bytes are zero.
template <typename T>
T* zeroed_table(std::size_t n) {
  void* p = std::calloc(n, sizeof(T));
  if (!p) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace tamrel
