// Running a rollout's trials: on the calling thread, or on the pool in the
// chunks in which strands take them, with progress reports and the stop on
// cancellation or failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"
#include "engine/rollout/rollout_session.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/search/thread_state.h"

namespace tamrel::rollout_detail {

// Trials are handed out in chunks of this many.
inline constexpr int TRIAL_CHUNK = 8;

// One result slot per trial of a rollout, `Slot` being what the rollout
// told check_rollout_fits it would allocate. Slots the allocator refuses
// are the std::bad_alloc of refuse_trial_results, which names them.
template <class Slot>
std::vector<Slot> trial_slots(int n_trials, int moves) {
  try {
    return std::vector<Slot>(static_cast<std::size_t>(n_trials));
  } catch (const std::bad_alloc&) {
    RolloutStrategy::refuse_trial_results(n_trials, moves, sizeof(Slot));
  }
}

// Progress is reported every `interval` trials: every trial below 200, every
// hundredth of the trials from 200 on.
inline int progress_interval(int n) { return n < 200 ? 1 : n / 100; }

// The trials of one pool task: strands take chunks of 8 from a shared
// counter until all are taken or stop_check says why not (a strand failed,
// the process exits, a signal, the strategy is cancelled: work_stop.h), and
// report progress after each chunk (when the running count modulo the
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
        const StopReason stop = stop_check(&failed_, &cancel_);
        if (stop == StopReason::CANCELLED) skipped_.store(true, std::memory_order_release);
        if (stop != StopReason::NONE) break;
        const int first = static_cast<int>(start);
        const int end = n_ - first > TRIAL_CHUNK ? first + TRIAL_CHUNK : n_;
        for (int t = first; t < end; ++t) trial(t);
        if (interval_ > 0) {
          const int d = done_.fetch_add(end - first, std::memory_order_acq_rel) + (end - first);
          if (d % interval_ <= 7 || d >= n_) {
            if (failed()) break;
            const CallbackScope callback;
            progress_(d < n_ ? d : n_, n_);
          }
        }
      }
    } catch (...) {
      fail();
      throw;
    }
  }

  // Once every strand has returned: whether the run must end in
  // RolloutCancelled. A strand left trials for the flag, or the flag is set
  // now (a cancel that came after the last chunk was taken still cancels).
  bool cancelled() const {
    return skipped_.load(std::memory_order_acquire) || cancel_.load(std::memory_order_acquire);
  }

 private:
  void fail() { failed_.store(true, std::memory_order_release); }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  const int n_;
  const int interval_;
  const RolloutStrategy::ProgressFn& progress_;
  const std::atomic<bool>& cancel_;
  std::atomic<std::int64_t> next_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> skipped_{false};
};

// Runs trials 0 to n-1 of one of `owner`'s rollouts: `trial(state, t)` plays
// trial t on that thread state into the trial's own slot, and the caller
// sums the slots in trial order afterwards. On one thread (threads == 1)
// every trial runs in order on `ts`, with progress every interval; the
// cancel flag is not consulted. Otherwise pool strands take the trials in
// chunks (TrialChunks), each for the scope of its StrandDuty with `shared`
// as its table; a run that was cancelled
// throws RolloutCancelled once every strand has stopped, never statistics
// of fewer trials than asked for, whatever the flag reads now.
template <class Trial>
void run_rollout_trials(const RolloutStrategy& owner, ThreadState& ts, int threads, int n,
                        const RolloutStrategy::ProgressFn& progress, SharedPosCache* shared, Trial&& trial) {
  if (threads == 1) {
    const int interval = progress_interval(n);
    for (int t = 0; t < n; ++t) {
      stop_point();
      trial(ts, t);
      const int done = t + 1;
      if (progress && (done % interval == 0 || done == n)) {
        const CallbackScope callback;
        progress(done, n);
      }
    }
    return;
  }
  TrialChunks chunks(n, progress, owner.cancel_flag);
  multipy_parallel_run(threads, [&] {
    ThreadState& strand = ThreadState::local();
    const StrandDuty duty(strand, shared);
    chunks.run([&](int t) { trial(strand, t); });
  });
  if (chunks.cancelled()) throw RolloutCancelled();
}

}  // namespace tamrel::rollout_detail
