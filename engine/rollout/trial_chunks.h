// Parallel trials: the chunks in which pool strands take a rollout's
// trials, progress reports and the stop on cancellation or failure.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/rollout/rollout_strategy.h"

namespace tamrel::rollout_detail {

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
