/*
 * Gives each PublishedData a fresh id for pins, counting up from 1.
 */
#include "engine/parallel/published.h"

namespace tamrel {

std::uint64_t next_published_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough, since only each id's uniqueness matters.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tamrel
