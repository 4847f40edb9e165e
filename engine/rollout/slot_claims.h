// The claim protocol of the slots that a rollout's trials share (the
// first- and second-move caches and their cube decisions): 0 empty, 1 being
// filled, 2 ready. The first thread to find a slot empty claims it by
// compare-and-exchange and fills it; the others wait for it to be published
// with release order.
#pragma once

#include <atomic>
#include <thread>

#include "engine/parallel/work_stop.h"

namespace tamrel::rollout_detail {

// A waiter asks the stop question between this many yields (well under a
// millisecond), as any wait for another thread's work does: its claimant
// gives the slot back when it stops, but this thread need not wait for that.
constexpr unsigned CLAIM_YIELDS_PER_STOP_POINT = 256;

// Waits for a slot another thread is filling; returns true once it is
// ready, false when this thread has claimed it (it was empty, or its
// claimant failed and gave it back).
inline bool wait_or_claim(std::atomic<int>& state) {
  int s = state.load(std::memory_order_acquire);
  for (unsigned k = 1; s != 2; ++k) {
    if (s == 0) {
      if (state.compare_exchange_strong(s, 1, std::memory_order_acq_rel, std::memory_order_acquire)) return false;
      continue;  // s holds the state another thread set
    }
    if (k % CLAIM_YIELDS_PER_STOP_POINT == 0) stop_point();
    std::this_thread::yield();
    s = state.load(std::memory_order_acquire);
  }
  return true;
}

// Fills a claimed slot with `fill` and publishes it; a failure gives the
// slot back so that waiting trials do not wait for ever.
template <class Fill>
void fill_claimed(std::atomic<int>& state, Fill&& fill) {
  try {
    fill();
  } catch (...) {
    state.store(0, std::memory_order_release);
    throw;
  }
  state.store(2, std::memory_order_release);
}

}  // namespace tamrel::rollout_detail
