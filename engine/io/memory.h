// The machine's physical memory: a block larger than this cannot be held,
// whatever the allocator would promise, so sizes from callers are checked
// against it before anything is allocated. What the allocator refuses all
// the same is reported in words (NotAllocated).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace tamrel {

// Bytes of physical memory, or 0 when the system does not say.
inline std::size_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  const std::size_t p = static_cast<std::size_t>(pages), s = static_cast<std::size_t>(page_size);
  return p > std::numeric_limits<std::size_t>::max() / s ? std::numeric_limits<std::size_t>::max() : p * s;
}

// Whether a block of `bytes` can be held: false only when the system says
// how much memory it has and the block is larger.
inline bool fits_in_memory(std::size_t bytes) {
  const std::size_t memory = physical_memory();
  return memory == 0 || bytes <= memory;
}

// An allocation the allocator refused, with what was asked: the caller sees
// a MemoryError that says what could not be allocated instead of a bare
// "std::bad_alloc". The text is kept in a runtime_error, whose copy cannot
// throw.
class NotAllocated : public std::bad_alloc {
 public:
  explicit NotAllocated(const std::string& what) : what_(what) {}
  const char* what() const noexcept override { return what_.what(); }

 private:
  std::runtime_error what_;
};

}  // namespace tamrel
