// Waits for another thread's work (a lock held across an operation, a rollout
// strategy serving another call, a slot another strand fills) ask the stop
// question between slices: a signal ends the waiting call and the exit a
// waiting thread, and a wait whose holder lets go takes what it waited for.
// Calls made inside another call's caller code are its children: its
// interruption stops them without their polling it, and their own does not
// reach it. Rows that stop all work run in a child process of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "engine/bearoff/bearoff_db.h"
#include "engine/board/board.h"
#include "engine/parallel/call_lock.h"
#include "engine/parallel/work_stop.h"
#include "engine/rollout/rollout_strategy.h"
#include "engine/rollout/slot_claims.h"
#include "tests/support/gate.h"
#include "tests/support/rollout_configs.h"
#include "tests/support/scripted_poll.h"
#include "tests/support/search_strategies.h"

using namespace tamrel;
using tamrel::testing::Gate;
using tamrel::testing::PipStrategy;
using tamrel::testing::ScriptedPoll;

namespace {

// A thread that holds a CallLock until released (or the end of its scope).
class Holder {
 public:
  explicit Holder(CallLock& lock)
      : thread_([this, &lock] {
          const CallLock::Hold held = lock.acquire();
          gate_.arrive_and_wait();
        }) {
    gate_.wait_arrival();
  }
  ~Holder() {
    release();
    thread_.join();
  }
  void release() { gate_.release(); }

 private:
  Gate gate_;  // declared first: the thread uses it from its start
  std::thread thread_;
};

// A call made on this thread whose poll, once due, says a handler raised.
struct InterruptedCall {
  ScriptedPoll poll{true};
  WorkCall call{&poll};
  CallScope scope{call};
};

}  // namespace

TEST(CallLock, TakesTheLockOnceItsHolderLetsGoAndPollsMeanwhile) {
  CallLock lock;
  ScriptedPoll poll(false);  // handlers that run and do not raise
  WorkCall call(&poll);
  const CallScope scope(call);
  Holder holder(lock);
  std::thread releaser([&] {
    std::this_thread::sleep_for(3 * WAIT_SLICE);
    holder.release();
  });
  {
    const CallLock::Hold held = lock.acquire();
    releaser.join();
    EXPECT_GE(poll.asked, 1);  // it waited for several slices, asking between them
    const CallLock::Hold again = lock.acquire();  // recursive: at once on its own thread
  }
  // Free again for another thread.
  std::thread([&] { const CallLock::Hold other = lock.acquire(); }).join();
}

TEST(CallLock, ASignalEndsTheWaitOfTheCallingThread) {
  CallLock lock;
  Holder holder(lock);  // never lets go while the call waits
  InterruptedCall c;
  EXPECT_THROW(lock.acquire(), WorkInterrupted);
  EXPECT_EQ(c.poll.asked, 1);
}

TEST(CallLock, TheExitEndsTheWaitOfAnotherThreadsCall) {
  // The stop is for good, so it runs in a process of its own (a death test:
  // a child forked from a process with threads may start none of its own
  // under the thread sanitizer).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CallLock lock;
        Holder holder(lock);
        int answer = 1;
        std::thread waiter([&] {
          WorkCall call;
          const CallScope scope(call);
          try {
            lock.acquire();
            answer = 2;
          } catch (const WorkStopped&) {
            answer = 0;
          }
        });
        std::this_thread::sleep_for(WAIT_SLICE / 2);
        stop_all_work();  // this thread exits; the waiter's call is another's
        waiter.join();
        std::_Exit(answer);  // the holder never lets go: no destructor may run
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RolloutSession, ACallWaitingForTheStrategyInUseStopsForASignal) {
  // The first call is a rollout paused in its progress callback, as a
  // caller's "pause" button leaves it; every top-level operation of the
  // same strategy on another thread waits for it, and a signal ends that
  // wait. The paused rollout then goes on to its complete result.
  RolloutStrategy s(std::make_shared<PipStrategy>(), tamrel::testing::rollout_cfg(36, 4, 1));
  const Board after = flip(starting_board());
  Gate pause;
  std::thread first([&] { s.rollout_position(after, [&](int, int) { pause.arrive_and_wait(); }); });
  pause.wait_arrival();
  const std::function<void()> operations[] = {
      [&] { s.set_seed(7); },
      [&] { s.set_move_filter(std::make_shared<PipStrategy>()); },
      [&] { s.clear_internal_caches(); },
      [&] { s.set_bearoff_db(std::shared_ptr<const BearoffDB>()); },
      [&] { s.rollout_position(after, {}); },
  };
  for (const auto& operation : operations) {
    InterruptedCall c;
    EXPECT_THROW(operation(), WorkInterrupted);
  }
  pause.release();
  first.join();
  s.set_seed(7);  // free again
  EXPECT_EQ(s.config.seed, 7u);
}

TEST(SlotClaims, AWaiterForASlotAnotherStrandFillsStopsForItsCall) {
  // The claimant never publishes (it is stuck, or gone); the waiter asks
  // the stop question between its yields.
  std::atomic<int> state{1};
  InterruptedCall c;
  EXPECT_THROW(rollout_detail::wait_or_claim(state), WorkInterrupted);
  EXPECT_EQ(state.load(), 1);  // nothing claimed on the way out
}

TEST(NestedCalls, ACallMadeInTheCallersCodeStopsWithItsParentWithoutPollingIt) {
  ScriptedPoll poll(true);
  WorkCall parent(&poll);
  const CallScope scope(parent);
  const CallSlot strand = strand_slot_of(current_slot());
  std::atomic<bool> child_ready{false}, parent_interrupted{false};
  std::atomic<int> child_answer{0}, grandchild_answer{0};
  // A strand of the parent on another thread runs the caller's code, which
  // makes a call (and that call's caller code another).
  std::thread worker([&] {
    const CallScope in_parent(strand);
    const OutsideCall outside;
    WorkCall child;
    const CallScope child_scope(child);
    EXPECT_EQ(child.parent(), &parent);
    stop_point();  // nothing yet
    child_ready = true;
    while (!parent_interrupted) std::this_thread::yield();
    try {
      stop_point();
    } catch (const WorkInterrupted&) {
      child_answer = 1;
    }
    const OutsideCall outside_child;
    WorkCall grandchild;
    const CallScope grandchild_scope(grandchild);
    EXPECT_EQ(grandchild.parent(), &child);
    try {
      stop_point();
    } catch (const WorkInterrupted&) {
      grandchild_answer = 1;
    }
  });
  while (!child_ready) std::this_thread::yield();
  std::this_thread::sleep_for(WorkCall::POLL_INTERVAL + std::chrono::milliseconds(1));
  EXPECT_THROW(stop_point(), WorkInterrupted);  // the parent's own poll: a handler raised
  parent_interrupted = true;
  worker.join();
  EXPECT_EQ(child_answer, 1);
  EXPECT_EQ(grandchild_answer, 1);
  EXPECT_EQ(poll.asked, 1);  // only the parent's thread polled
}

TEST(NestedCalls, ACallWhoseCallableRaisedStopsTheCallsMadeInsideIt) {
  // A progress callable of the parent raised (on any of its threads): the
  // parent ends with that error, and a call made in another of its
  // callables stops at its next boundary instead of running to its end.
  WorkCall parent;
  const CallScope scope(parent);
  const OutsideCall outside;
  WorkCall child;
  const CallScope child_scope(child);
  EXPECT_NO_THROW(stop_point());
  parent.abandon();
  EXPECT_THROW(stop_point(), WorkInterrupted);
}

TEST(NestedCalls, AChildsInterruptionAndOtherThreadsCallsLeaveTheParentGoingOn) {
  WorkCall parent;
  const CallScope scope(parent);
  {
    const OutsideCall outside;
    InterruptedCall child;  // polls for itself on this thread: a handler raised
    EXPECT_EQ(child.call.parent(), &parent);
    std::this_thread::sleep_for(WorkCall::POLL_INTERVAL + std::chrono::milliseconds(1));
    EXPECT_THROW(stop_point(), WorkInterrupted);
  }
  EXPECT_FALSE(parent.interrupted());
  EXPECT_NO_THROW(stop_point());
  // A call of another thread is no child, whatever that thread did before.
  std::thread([] {
    WorkCall own;
    EXPECT_EQ(own.parent(), nullptr);
  }).join();
}
