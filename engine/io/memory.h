// The machine's physical memory: a block larger than this cannot be held,
// whatever the allocator would promise, so sizes from callers are checked
// against it before anything is allocated.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <limits>

namespace tamrel {

// Bytes of physical memory, or 0 when the system does not say.
inline std::size_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  const std::size_t p = static_cast<std::size_t>(pages), s = static_cast<std::size_t>(page_size);
  return p > std::numeric_limits<std::size_t>::max() / s ? std::numeric_limits<std::size_t>::max() : p * s;
}

}  // namespace tamrel
