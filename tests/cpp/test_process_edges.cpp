// Published data read by calls while it is replaced, the caller's code run
// outside the call around it, and what a forked child starts with: the stop
// flag clear, its own CPU count, locks no parent thread holds, no call
// around the forking thread.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "engine/parallel/call_lock.h"
#include "engine/parallel/fork_generation.h"
#include "engine/parallel/published.h"
#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"
#include "tests/support/forked_child.h"
#include "tests/support/gate.h"
#include "tests/support/scripted_poll.h"

using namespace tamrel;
using tamrel::testing::CHILD_PASSED;
using tamrel::testing::Gate;
using tamrel::testing::in_forked_child;
using tamrel::testing::ScriptedPoll;

namespace {

std::shared_ptr<const int> block(int v) { return std::make_shared<const int>(v); }


TEST(PublishedData, ACallReadsTheBlockItsFirstReadPinned) {
  PublishedData<int> data(block(1));
  {
    WorkCall call;
    const CallScope scope(call);
    EXPECT_EQ(data.read(), 1);
    data.publish(block(2));
    EXPECT_EQ(data.read(), 1);
    // The call's strands read it too.
    std::vector<int> seen(8, 0);
    thread_pool().parallel_for(8, 4, [&](int i) { seen[static_cast<std::size_t>(i)] = data.read(); });
    EXPECT_EQ(seen, std::vector<int>(8, 1));
  }
  EXPECT_EQ(data.read(), 2);  // outside a call: the published block
  WorkCall later;
  const CallScope scope(later);
  EXPECT_EQ(data.read(), 2);
}

TEST(PublishedData, PinsNameTheDataNotItsAddress) {
  // One call reads a datum, which is freed; another made at the same
  // address must not answer from the first one's pin.
  alignas(PublishedData<int>) unsigned char storage[sizeof(PublishedData<int>)];
  WorkCall call;
  const CallScope scope(call);
  auto* first = new (storage) PublishedData<int>(block(1));
  EXPECT_EQ(first->read(), 1);
  first->~PublishedData<int>();
  auto* second = new (storage) PublishedData<int>(block(2));
  EXPECT_EQ(second->read(), 2);
  second->~PublishedData<int>();
}

TEST(PublishedData, EveryThreadOfACallPinsOneBlockWhileOthersArePublished) {
  for (int round = 0; round < 20; ++round) {
    PublishedData<int> data(block(0));
    std::atomic<bool> go{false}, stop{false};
    std::thread publisher([&] {
      while (!go.load()) std::this_thread::yield();
      for (int v = 1; !stop.load(); ++v) data.publish(block(v));
    });
    WorkCall call;
    const CallScope scope(call);
    const CallSlot strand = strand_slot_of(current_slot());
    std::vector<int> first(8, -1);
    std::vector<bool> steady(8, true);
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
      readers.emplace_back([&, t] {
        const CallScope in_call(strand);
        go.store(true);
        const auto k = static_cast<std::size_t>(t);
        first[k] = data.read();
        for (int i = 0; i < 2000; ++i)
          if (data.read() != first[k]) steady[k] = false;
      });
    for (std::thread& r : readers) r.join();
    stop.store(true);
    publisher.join();
    EXPECT_EQ(steady, std::vector<bool>(8, true));
    EXPECT_EQ(first, std::vector<int>(8, first[0])) << "round " << round;
  }
}

TEST(OutsideCall, TheCallersCodeWorksForNoCallAndPollsNothing) {
  ScriptedPoll poll(false);
  WorkCall call(&poll);
  const CallScope scope(call);
  std::this_thread::sleep_for(WorkCall::POLL_INTERVAL + std::chrono::milliseconds(20));
  const std::uintptr_t origin = current_slot().origin;
  {
    const OutsideCall outside;
    EXPECT_EQ(outside.call(), &call);
    EXPECT_EQ(current_call(), nullptr);
    EXPECT_FALSE(current_slot().polls);
    EXPECT_EQ(current_slot().origin, origin);
    stop_point();  // due for the call around, which is not asked
    EXPECT_EQ(poll.asked, 0);
    // A call made here is one of its own, of the same origin.
    WorkCall nested;
    const CallScope nested_scope(nested);
    EXPECT_EQ(current_call(), &nested);
    EXPECT_EQ(current_slot().origin, origin);
  }
  EXPECT_EQ(current_call(), &call);
  EXPECT_TRUE(current_slot().polls);
  stop_point();
  EXPECT_EQ(poll.asked, 1);
}

TEST(OutsideCall, CallsFromTheCallersCodeFollowTheExitRuleOfTheirOrigin) {
  // The exit thread's call runs caller code on another thread: a call made
  // there is served after the exit; a call of a thread of its own is not.
  // The stop is for good, so it runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WorkCall call;
        const CallScope scope(call);
        const CallSlot strand = strand_slot_of(current_slot());
        stop_all_work();  // this thread is the exit thread
        bool served = false;  // (one declaration each: a comma would split the macro's argument)
        bool refused = false;
        std::thread worker([&] {
          const CallScope in_call(strand);
          const OutsideCall outside;
          WorkCall nested;
          const CallScope nested_scope(nested);
          served = !stopped_for(current_slot());
        });
        worker.join();
        std::thread other([&] {
          WorkCall own;
          const CallScope own_scope(own);
          refused = stopped_for(current_slot());
        });
        other.join();
        std::_Exit(served && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ForkedChild, StartsWithTheStopFlagClear) {
  const int status = in_forked_child([] {
    stop_all_work();
    if (!work_stopped()) return 2;
    return in_forked_child([] {
      WorkCall call;
      const CallScope scope(call);
      return !work_stopped() && !stopped_for(current_slot()) ? CHILD_PASSED : 1;
    });
  });
  EXPECT_EQ(status, CHILD_PASSED);
}

TEST(ForkedChild, ReadsTheCpusOfItsOwnMask) {
  const int parent = available_cpus();
  if (parent < 2) GTEST_SKIP() << "the process may run on one CPU only: no mask to narrow";
  thread_pool();  // the parent's pool and count exist before the fork
  const int status = in_forked_child([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      cpu_set_t all;
      if (sched_getaffinity(0, sizeof all, &all) == 0 && CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) != 0) return 3;
    return available_cpus() == 1 ? CHILD_PASSED : 1;
  });
  EXPECT_EQ(status, CHILD_PASSED);
  EXPECT_EQ(available_cpus(), parent);
}

TEST(ForkedChild, ForkedInTheCallersCodeOfACallItsThreadStartsOutsideEveryCall) {
  // The call lives on this thread's stack, which the child does not have
  // (its new threads may be given that memory): a worker runs the call's
  // caller code and forks there.
  WorkCall call;
  const CallScope scope(call);
  const CallSlot strand = strand_slot_of(current_slot());
  int status = -3;
  std::thread worker([&] {
    const CallScope in_call(strand);
    const OutsideCall outside;
    const CallbackScope callback;
    status = in_forked_child([] {
      const CallSlot& slot = current_slot();
      if (slot.call != nullptr || slot.enclosing != nullptr || slot.origin != 0 || slot.outside) return 1;
      WorkCall own;
      return own.parent() == nullptr ? CHILD_PASSED : 2;
    });
  });
  worker.join();
  EXPECT_EQ(status, CHILD_PASSED);
}

// take() locks and returns what holds the lock; a thread of the parent
// holds it at the fork.
template <class Take>
void check_lock_held_at_the_fork_is_free_in_the_child(Take take) {
  Gate gate;
  std::thread holder([&] {
    const auto held = take();
    gate.arrive_and_wait();
  });
  gate.wait_arrival();
  const int status = in_forked_child([&] {
    const auto held = take();  // the holder does not exist here
    return CHILD_PASSED;
  });
  gate.release();
  holder.join();
  EXPECT_EQ(status, CHILD_PASSED);
  const auto held = take();  // the parent's still works
}

TEST(ForkedChild, ALockAParentThreadHeldAtTheForkIsFreeThere) {
  BasicForkAwareMutex<std::mutex> plain;
  check_lock_held_at_the_fork_is_free_in_the_child([&] { return plain.lock(); });
  BasicForkAwareMutex<std::recursive_mutex> recursive;
  check_lock_held_at_the_fork_is_free_in_the_child([&] { return recursive.lock(); });
  CallLock call_lock{"in use"};  // a rollout strategy's session lock
  check_lock_held_at_the_fork_is_free_in_the_child([&] { return call_lock.acquire(); });
}

}  // namespace
