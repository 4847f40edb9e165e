// How a rollout strategy holds itself and the threads that run its work.
// A top-level operation holds the strategy for its whole run (Session); the
// threads that run trials or fill the first-move caches set their own
// ThreadState for the rollout's scope: caches emptied, the strategy's shared
// position table in use (StrandDuty, CacheFillPrep). These are named fields of the thread's state
// (thread_state.h), which the searches below receive as an argument.
#pragma once

#include <cstdint>

#include "engine/rollout/rollout_strategy.h"
#include "engine/search/thread_state.h"

namespace tamrel::rollout_detail {

// A pool strand's part in one rollout, for the strand's scope: its position
// and cubeful caches emptied (every rollout starts from empty caches on every
// thread that runs its trials) and `shared` as its shared position table,
// put back at the end of the scope.
class StrandDuty {
 public:
  StrandDuty(ThreadState& ts, SharedPosCache* shared) : table_(ts.shared_cache, shared) { ts.clear_caches(); }

 private:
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

// Serialises the top-level operations of a strategy (CallLock): another
// call waits its turn in slices that ask the stop question, so that Ctrl-C
// and the exit end its wait however long the holder runs (it may be paused
// in its progress callable), while a call made from the caller's code that
// the holder runs (its progress callable, a signal handler, and calls nested
// under those on any thread) is refused at once, whatever phase the holder
// is in: it would wait for its own ancestor. Nested strategies are shared by
// the threads of their owner's rollout and are not locked. A forked child
// never waits for a parent's thread that held the strategy at the fork.
class RolloutStrategy::Session {
 public:
  explicit Session(const RolloutStrategy& s) {
    if (!s.nested_) hold_ = s.session_lock_.acquire();
  }

 private:
  CallLock::Hold hold_;
};

}  // namespace tamrel
