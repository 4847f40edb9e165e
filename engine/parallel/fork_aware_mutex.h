// A mutex that a forked child does not inherit locked. A thread of the
// parent that held it at the fork does not exist in the child, so the child
// would wait for ever: instead, the first lock in a new fork generation makes
// a fresh mutex, and the parent's is left alone (never destroyed, since it
// may be held). A thread that held it and itself forked keeps its hold on the
// old one in the child and releases that. ForkAwareMutex is the recursive
// kind; BasicForkAwareMutex<std::mutex> the plain one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/parallel/work_stop.h"

namespace tamrel {

template <class Mutex>
class BasicForkAwareMutex {
 public:
  BasicForkAwareMutex() : block_(new Block(current_generation())) {}
  ~BasicForkAwareMutex() { delete block_.load(std::memory_order_relaxed); }
  BasicForkAwareMutex(const BasicForkAwareMutex&) = delete;
  BasicForkAwareMutex& operator=(const BasicForkAwareMutex&) = delete;

  // This generation's mutex, locked for the caller.
  std::unique_lock<Mutex> lock() {
    Block* b = block_.load(std::memory_order_acquire);
    const std::uint64_t generation = fork_generation();
    while (b->generation != generation) {
      Block* fresh = new Block(generation);
      if (block_.compare_exchange_strong(b, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        b = fresh;  // the parent's block stays, unreachable, as it was
      } else {
        delete fresh;  // another thread of the child made one: b is it
      }
    }
    return std::unique_lock<Mutex>(b->mutex);
  }

 private:
  struct Block {
    explicit Block(std::uint64_t g) : generation(g) {}
    Mutex mutex;
    const std::uint64_t generation;
  };

  static std::uint64_t current_generation() {
    watch_forks();
    return fork_generation();
  }

  std::atomic<Block*> block_;
};

using ForkAwareMutex = BasicForkAwareMutex<std::recursive_mutex>;

}  // namespace tamrel
