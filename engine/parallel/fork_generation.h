// State that a forked child must make anew: the pool (its workers do not
// exist in the child), the CPU count (the child may narrow its mask) and the
// locks a parent's thread may have held at the fork (the child would wait
// for ever). Each is one value per fork generation, made by the first use in
// each; the parent's is left as it was, never destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tamrel {

// The generation of this process: 0 in the process that loaded the module,
// one more in each child forked after watch_forks() first ran (and in their
// children). Whatever keeps state a child must make anew calls watch_forks()
// before making it. A child also starts with the stop flag clear: the exit
// that stopped its parent's work is not its own. Counted in work_stop.cpp,
// by the fork handler that clears that flag too.
std::uint64_t fork_generation() noexcept;
void watch_forks() noexcept;

template <class T>
class PerForkGeneration {
 public:
  PerForkGeneration() = default;
  // Only the value of this generation: the parent's may be in use there.
  ~PerForkGeneration() { delete block_.load(std::memory_order_relaxed); }
  PerForkGeneration(const PerForkGeneration&) = delete;
  PerForkGeneration& operator=(const PerForkGeneration&) = delete;

  // This generation's value; the first use in a generation makes it with
  // make() (a prvalue: T need not move). Two first users make one each, one
  // is kept and the other freed.
  template <class Make>
  T& get(Make&& make) {
    Block* b = block_.load(std::memory_order_acquire);
    const std::uint64_t generation = fork_generation();
    if (b != nullptr && b->generation == generation) return b->value;
    watch_forks();  // so that a child forked after this makes its own
    auto* fresh = new Block(generation, make);
    while (b == nullptr || b->generation != generation) {
      if (block_.compare_exchange_weak(b, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return fresh->value;  // the parent's block stays, unreachable, as it was
    }
    delete fresh;
    return b->value;
  }

 private:
  struct Block {
    template <class Make>
    Block(std::uint64_t g, Make& make) : generation(g), value(make()) {}
    const std::uint64_t generation;
    T value;
  };
  std::atomic<Block*> block_{nullptr};
};

// A mutex that a forked child does not inherit locked: the child locks one
// of its own generation. A thread that held the parent's and itself forked
// keeps its hold on that one in the child, and releases it there. For
// critical sections of a few instructions (a lock held across another
// call's work is a CallLock, whose wait asks the stop question).
template <class Mutex>
class BasicForkAwareMutex {
 public:
  std::unique_lock<Mutex> lock() { return std::unique_lock<Mutex>(mutex()); }

 private:
  Mutex& mutex() {
    return mutexes_.get([] { return Mutex(); });
  }
  PerForkGeneration<Mutex> mutexes_;
};

}  // namespace tamrel
