// How a rollout strategy holds itself and the threads that run its work.
// A top-level operation holds the strategy for its whole run (Session); the
// threads that run trials or fill the first-move caches set their own
// ThreadState for the rollout's scope: marked as working for the strategy,
// caches emptied, the strategy's shared position table in use
// (StrandDuty, CacheFillPrep). These are named fields of the thread's state
// (thread_state.h), which the searches below receive as an argument.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "engine/rollout/rollout_strategy.h"
#include "engine/search/thread_state.h"

namespace tamrel::rollout_detail {

// A pool strand's part in one rollout, for the strand's scope: its thread
// marked as working for `owner`, its position and cubeful caches emptied
// (every rollout starts from empty caches on every thread that runs its
// trials) and `shared` as its shared position table. The mark and the table
// are put back at the end of the scope.
class StrandDuty {
 public:
  StrandDuty(ThreadState& ts, const RolloutStrategy* owner, SharedPosCache* shared)
      : mark_(ts.rollout_owner, owner), table_(ts.shared_cache, shared) {
    ts.clear_caches();
  }

 private:
  ScopedValue<const Strategy*> mark_;
  ScopedValue<SharedPosCache*> table_;
};

// The strands that fill a rollout's first-move caches empty their thread's
// caches once per fill: they may hold entries of an earlier rollout (made
// before a bearoff database was attached, for instance). The thread that
// started the fill emptied its own when the rollout began.
class CacheFillPrep {
 public:
  CacheFillPrep();
  void operator()(ThreadState& ts) const;

 private:
  std::uint64_t fill_;
  const ThreadState* caller_;
};

}  // namespace tamrel::rollout_detail

namespace tamrel {

// Serialises the top-level operations of a strategy: a second caller waits,
// in slices that ask the stop question (CallLock), so that Ctrl-C and the
// exit end its wait however long the first one runs (it may be paused in
// its progress callable). A call from inside the strategy's own rollout
// (its progress callback runs there) would wait for itself, so it is
// refused instead. Nested strategies are shared by the threads of their
// owner's rollout and are not locked. A forked child never waits for a
// parent's thread that held the strategy at the fork.
class RolloutStrategy::Session {
 public:
  explicit Session(const RolloutStrategy& s) {
    if (s.nested_) return;
    if (ThreadState::local().rollout_owner == &s)
      throw std::runtime_error("A rollout strategy cannot be used from inside its own rollout");
    hold_ = s.session_lock_.acquire();
  }

 private:
  CallLock::Hold hold_;
};

}  // namespace tamrel
