// Counts heap allocations made through the global operator new. Include it
// in exactly one translation unit of a benchmark program.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace tamrel::bench {
inline std::atomic<long long> g_allocs{0};
inline long long allocations() { return g_allocs.load(std::memory_order_relaxed); }
}  // namespace tamrel::bench

void* operator new(std::size_t n) {
  tamrel::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
