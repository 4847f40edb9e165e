// Helpers shared by the rollout sources; not part of the engine's interface.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/board/board.h"
#include "engine/cube/cube.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/search/frame_lease.h"

namespace tamrel::rollout_detail {

// Sums and sums of squares of N values over the trials, in double and in
// trial order; stats gives a value's mean and standard error with m =
// 1 / trials.
template <int N>
class ValueSums {
 public:
  void push(int i, double x) {
    sum_[i] += x;
    squares_[i] += x * x;
  }
  void stats(int i, double m, double& mean, double& se) const {
    mean = sum_[i] * m;
    const double var = squares_[i] * m - mean * mean;
    se = std::sqrt((var > 0.0 ? var : 0.0) * m);
  }

 private:
  double sum_[N] = {};
  double squares_[N] = {};
};

// Cache slots shared by trials: 0 empty, 1 being filled, 2 ready.
// Waits for a slot another thread is filling; returns true once it is
// ready, false when this thread has claimed it (it was empty, or its
// claimant failed and gave it back).
inline bool wait_or_claim(std::atomic<int>& state) {
  int s = state.load(std::memory_order_acquire);
  while (s != 2) {
    if (s == 0) {
      if (state.compare_exchange_strong(s, 1, std::memory_order_acq_rel, std::memory_order_acquire)) return false;
      continue;  // s holds the state another thread set
    }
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

// Index of a roll in ALL_ROLLS, the same for (a, b) and (b, a).
int roll_index(int die1, int die2);

// The candidate lists of one trial, one per roll index.
struct TrialBuffers {
  TrialBuffers() {
    for (auto& c : candidates) c.reserve(24);
  }
  std::array<std::vector<Board>, 21> candidates;
};

// One candidate list and the scores of a screening step.
struct MoveBuffers {
  MoveBuffers() { candidates.reserve(32); }
  std::vector<Board> candidates;
  std::vector<double> scores;
  std::vector<int> order;
};

// Empties the calling thread's N-ply position cache (slots and its own
// counters; the process-wide hit and miss counters stay) and its cubeful
// evaluation cache.
void clear_thread_caches();

// Points the thread's shared position cache at `cache` for a scope and puts
// the previous pointer back at its end, also when an exception leaves it.
class SharedCacheScope {
 public:
  explicit SharedCacheScope(SharedPosCache* cache);
  ~SharedCacheScope();
  SharedCacheScope(const SharedCacheScope&) = delete;
  SharedCacheScope& operator=(const SharedCacheScope&) = delete;

 private:
  SharedPosCache* previous_;
};

// Marks the calling thread as running work of `owner`'s top-level rollout
// for a scope, so that a call back into that strategy from inside its own
// rollout (from its progress callback) is refused instead of deadlocking.
class RunningMark {
 public:
  explicit RunningMark(const RolloutStrategy* owner);
  ~RunningMark();
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  static bool running(const RolloutStrategy* owner);

 private:
  const RolloutStrategy* previous_;
};

// The exact probabilities of a finished game, or the strategy's evaluation
// pruned of impossible gammons.
Probs evaluated_probs(const Strategy& s, const Board& board, const Board& pre_move);

// Cube efficiency of a position (its probabilities are not read).
float position_cube_x(const Board& board);

// Clears the caches of pool threads that fill a rollout's first-move caches,
// once per thread and call: they may hold entries from an earlier rollout
// (made before a bearoff database was attached, for instance). The calling
// thread emptied its own when the rollout started.
class StrandCachePrep {
 public:
  StrandCachePrep();
  void operator()() const;

 private:
  std::uint64_t epoch_;
  std::thread::id caller_;
};

// Empties every slot of a shared cache unless nothing was stored since it
// was last emptied (wiping touches every page of its table).
void wipe_shared_cache(SharedPosCache& cache);

// Trials are handed out in chunks of this many.
inline constexpr int TRIAL_CHUNK = 8;

// Progress is reported every `interval` trials: every trial below 200, every
// hundredth of the trials from 200 on.
inline int progress_interval(int n) { return n < 200 ? 1 : n / 100; }

// The trials of one pool task: strands take chunks of 8 from a shared
// counter until all are taken, the strategy is cancelled or a strand failed,
// and report progress after each chunk (when the running count modulo the
// interval is at most 7, or complete). The first failure (a trial or the
// callback threw) stops the others: no further chunk, no further callback.
//
// A run that left a chunk for the cancel flag is cancelled for good, even
// when the flag is cleared again before the strands return (cancel and
// reset_cancel at once from another thread): cancelled() then still holds,
// and the caller throws instead of giving statistics of fewer trials.
class TrialChunks {
 public:
  TrialChunks(int n, const RolloutStrategy::ProgressFn& progress, const std::atomic<bool>& cancel)
      : n_(n), interval_(progress ? progress_interval(n) : 0), progress_(progress), cancel_(cancel) {}

  // One strand's share; `trial(t)` runs trial t into its own slot.
  template <class Trial>
  void run(Trial&& trial) {
    try {
      for (;;) {
        const std::int64_t start = next_.fetch_add(TRIAL_CHUNK, std::memory_order_relaxed);
        if (start >= n_) break;
        if (cancel_.load(std::memory_order_acquire)) {
          skipped_.store(true, std::memory_order_release);
          break;
        }
        if (failed()) break;
        const int first = static_cast<int>(start);
        const int end = n_ - first > TRIAL_CHUNK ? first + TRIAL_CHUNK : n_;
        for (int t = first; t < end; ++t) trial(t);
        if (interval_ > 0) {
          const int d = done_.fetch_add(end - first, std::memory_order_acq_rel) + (end - first);
          if (d % interval_ <= 7 || d >= n_) {
            if (failed()) break;
            progress_(d < n_ ? d : n_, n_);
          }
        }
      }
    } catch (...) {
      fail();
      throw;
    }
  }

  void fail() { failed_.store(true, std::memory_order_release); }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Once every strand has returned: whether the run must end in
  // RolloutCancelled. A strand left trials for the flag, or the flag is set
  // now (a cancel that came after the last chunk was taken still cancels).
  bool cancelled() const {
    return skipped_.load(std::memory_order_acquire) || cancel_.load(std::memory_order_acquire);
  }

 private:
  const int n_;
  const int interval_;
  const RolloutStrategy::ProgressFn& progress_;
  const std::atomic<bool>& cancel_;
  std::atomic<std::int64_t> next_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> skipped_{false};
};

}  // namespace tamrel::rollout_detail

namespace tamrel {

// Serialises the top-level operations of a strategy: a second caller waits.
// A call from inside the strategy's own rollout (its progress callback runs
// there) would wait for itself, so it is refused instead. Nested strategies
// are shared by the threads of their owner's rollout and are not locked.
class RolloutStrategy::Session {
 public:
  explicit Session(const RolloutStrategy& s) {
    if (s.nested_) return;
    if (rollout_detail::RunningMark::running(&s))
      throw std::runtime_error("A rollout strategy cannot be used from inside its own rollout");
    lock_ = std::unique_lock<std::recursive_mutex>(s.session_mutex_);
  }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace tamrel
