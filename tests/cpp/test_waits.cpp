// Waits for another thread's work (a lock held across an operation, a rollout
// strategy serving another call, a slot another strand fills) ask the stop
// question between slices: a signal ends the waiting call and the exit a
// waiting thread, and a wait whose holder lets go takes what it waited for.
// A lock held across a call's work is closed to that call's descendants
// (they are refused at once, on any thread), and a waiting call lets the
// lock it keeps go for the slices of its wait. Calls made inside another
// call's caller code are its children: its interruption stops them without
// their polling it, and their own does not reach it. Rows that stop all
// work run in a child process of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "engine/bearoff/bearoff_db.h"
#include "engine/board/board.h"
#include "engine/parallel/call_lock.h"
#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"
#include "engine/play/games.h"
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

constexpr const char* kRefusal = "busy with its own ancestor";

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
  CallLock lock{kRefusal};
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
  CallLock lock{kRefusal};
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
        CallLock lock{kRefusal};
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

namespace {

// Runs `ask` on a thread of its own and says how it ended: "took", the
// exception's text, or "waiting" when it is still waiting after a time far
// beyond any refusal (the caller then lets the holder go, which ends it).
template <class Ask>
std::string answer_within_seconds(Ask ask, const std::function<void()>& release_holder) {
  auto answer = std::async(std::launch::async, [&]() -> std::string {
    try {
      ask();
      return "took";
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  if (answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return answer.get();
  release_holder();
  answer.wait();
  return "waiting";
}

// A kept lock for tests: counts its let-goes, and says whether it is kept.
class CountingKeptLock : public KeptLock {
 public:
  bool let_go() noexcept override {
    ++let_goes;
    kept = false;
    return true;
  }
  void take_back() noexcept override { kept = true; }
  std::atomic<int> let_goes{0};
  std::atomic<bool> kept{true};
};

// A poll that records whether the call's kept lock was kept when it ran,
// and answers as the test says.
class KeptCheckingPoll : public SignalPoll {
 public:
  KeptCheckingPoll(const CountingKeptLock& kept, bool raises) : kept_(kept), raises_(raises) {}
  bool raised() override {
    ++asked;
    if (!kept_.kept) ++asked_let_go;
    return raises_;
  }
  int asked = 0, asked_let_go = 0;

 private:
  const CountingKeptLock& kept_;
  const bool raises_;
};

// Asks for `lock` as the caller's code that the holder runs, and every call
// made under it at any depth: each is refused with the lock's error.
void expect_callers_code_refused(CallLock& lock) {
  const auto refused = [&lock](const char* who) {
    try {
      lock.acquire();
      ADD_FAILURE() << who << " took the lock";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kRefusal) << who;
    }
  };
  {
    const CallbackScope callback;  // a callback the engine runs, before the module's own wrapping
    refused("an engine callback");
  }
  const OutsideCall outside;  // the holder's progress callable, or a handler its poll runs
  refused("caller code");
  WorkCall child;
  const CallScope child_scope(child);
  refused("a call made in caller code");
  const OutsideCall deeper;  // that call's own callable, and a call made there
  WorkCall grandchild;
  const CallScope grandchild_scope(grandchild);
  refused("a call two levels down");
}

}  // namespace

TEST(CallLock, TheCallersCodeItsHolderRunsIsRefusedOnEveryThread) {
  CallLock lock{kRefusal};
  WorkCall holder;
  const CallScope scope(holder);
  const CallLock::Hold held = lock.acquire();
  { const CallLock::Hold again = lock.acquire(); }  // the holder's own operations nest
  expect_callers_code_refused(lock);                // on the holder's thread
  // On a thread working for the holder (a strand that reports progress): a
  // wait there would wait for the holder, which waits for that strand.
  const CallSlot strand = strand_slot_of(current_slot());
  EXPECT_EQ(answer_within_seconds(
                [&] {
                  const CallScope in_holder(strand);
                  expect_callers_code_refused(lock);
                },
                [] {}),
            "took");
}

TEST(CallLock, TheHoldersStrandsAndOtherCallsWaitTheirTurn) {
  CallLock lock{kRefusal};
  Gate release, strands_done;
  std::atomic<bool> released{false};
  std::promise<CallSlot> holder_strand;
  std::thread holder([&] {
    WorkCall call;
    const CallScope scope(call);
    {
      const CallLock::Hold held = lock.acquire();
      holder_strand.set_value(strand_slot_of(current_slot()));
      release.arrive_and_wait();
    }
    // A call outlives its strands (its caller waits for them): the strand
    // below reads this call until it returns.
    strands_done.arrive_and_wait();
  });
  const CallSlot strand = holder_strand.get_future().get();
  std::thread releaser([&] {
    std::this_thread::sleep_for(2 * WAIT_SLICE);
    released = true;
    release.release();
  });
  const auto takes_after_release = [&](auto ask) {
    return answer_within_seconds(
        [&] {
          ask();
          if (!released) throw std::runtime_error("took the lock before its holder let go");
        },
        [&] { release.release(); });
  };
  // The holder's own strand on another thread is no descendant: it waits,
  // as does a call of another thread.
  std::thread other_call([&] {
    EXPECT_EQ(takes_after_release([&] {
                WorkCall own;
                const CallScope scope(own);
                const CallLock::Hold held = lock.acquire();
              }),
              "took");
  });
  EXPECT_EQ(takes_after_release([&] {
              const CallScope in_holder(strand);
              const CallLock::Hold held = lock.acquire();
            }),
            "took");
  other_call.join();
  releaser.join();
  strands_done.release();
  holder.join();
}

TEST(CallLock, WorkOfNoCallRefusesItsCallbacksAndLetsItsStrandsWait) {
  CallLock lock{kRefusal};
  std::optional<CallLock::Hold> held = lock.acquire();  // C++ callers' work: no WorkCall
  { const CallLock::Hold again = lock.acquire(); }     // its own operations nest
  const CallSlot strand = strand_slot_of(current_slot());
  {
    const CallbackScope callback;
    EXPECT_THROW(lock.acquire(), std::runtime_error);
  }
  EXPECT_EQ(answer_within_seconds(
                [&] {
                  const CallScope in_work(strand);
                  const CallbackScope callback;  // a callback on one of its strands
                  const CallLock::Hold other = lock.acquire();
                },
                [] {}),
            kRefusal);
  std::thread releaser([&] {
    std::this_thread::sleep_for(2 * WAIT_SLICE);
    held.reset();
  });
  EXPECT_EQ(answer_within_seconds(
                [&] {
                  const CallScope in_work(strand);  // one of its strands: waits its turn
                  const CallLock::Hold other = lock.acquire();
                },
                [] {}),
            "took");
  releaser.join();
}

TEST(CallLock, AWaitLetsTheLockItsCallKeepsGoForEachSliceAndTakesItBackToAsk) {
  for (const bool raises : {false, true}) {
    SCOPED_TRACE(raises);
    CallLock lock{kRefusal};
    CountingKeptLock kept;
    KeptCheckingPoll poll(kept, raises);
    WorkCall call(&poll, AtExit::STOP, &kept);
    const CallScope scope(call);
    Holder holder(lock);
    std::thread releaser([&] {
      std::this_thread::sleep_for(3 * WAIT_SLICE);
      holder.release();
    });
    if (raises) {
      EXPECT_THROW(lock.acquire(), WorkInterrupted);  // a handler raised at the first poll
    } else {
      const CallLock::Hold held = lock.acquire();
      EXPECT_GE(kept.let_goes.load(), 2);
    }
    releaser.join();
    EXPECT_GE(kept.let_goes.load(), 1);
    EXPECT_TRUE(kept.kept);           // taken back however the wait ended
    EXPECT_GE(poll.asked, 1);         // the stop question ran between slices,
    EXPECT_EQ(poll.asked_let_go, 0);  // always with the kept lock taken back
  }
  // A free lock is taken with no wait, and the kept lock stays kept.
  CallLock lock{kRefusal};
  CountingKeptLock kept;
  WorkCall call(nullptr, AtExit::STOP, &kept);
  const CallScope scope(call);
  { const CallLock::Hold held = lock.acquire(); }
  EXPECT_EQ(kept.let_goes.load(), 0);
}

TEST(WaitInSlices, AWaitForTheCallsOwnStrandsKeepsItsLockButWhileOneWaitsForAnotherCall) {
  // The work keeps the lock; a strand that waits for another call (which
  // may need the lock to end) makes the keeper let it go meanwhile.
  CountingKeptLock kept;
  WorkCall call(nullptr, AtExit::STOP, &kept);
  const CallScope scope(call);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  const auto wait_for_strand = [&](bool strand_waits_for_another_call) {
    done = false;
    std::thread strand([&] {
      {
        std::optional<WorkCall::WaitingForAnotherCall> waiting;
        if (strand_waits_for_another_call) waiting.emplace(&call);
        std::this_thread::sleep_for(3 * WAIT_SLICE);
      }
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(wait_in_slices(lock, cv, [&] { return done; }, WaitFor::OWN_STRANDS));
    lock.unlock();
    strand.join();
  };
  wait_for_strand(false);
  EXPECT_EQ(kept.let_goes.load(), 0);
  wait_for_strand(true);
  EXPECT_GE(kept.let_goes.load(), 1);
  EXPECT_TRUE(kept.kept);
}

TEST(WaitPoint, TheExitEndsAWaitOfShortWorkButNotTheWorkItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);  // a wait the exit does not end fails the test instead of hanging it
        CallLock lock{kRefusal};
        Holder holder(lock);
        int answer = 1;
        std::thread waiter([&] {
          WorkCall call(nullptr, AtExit::SERVE);  // short work: served at exit
          const CallScope scope(call);
          while (!work_stopped()) std::this_thread::yield();
          try {
            stop_point();  // the work goes on
          } catch (const WorkStopped&) {
            answer = 3;
            return;
          }
          try {
            lock.acquire();
            answer = 2;
          } catch (const WorkStopped&) {
            answer = 0;
          }
        });
        stop_all_work();
        waiter.join();
        std::_Exit(answer);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WaitPoint, OnceTheExitHasBegunAWaitForAnotherCallStopsOnTheExitThreadToo) {
  // An exit handler asks for what a call the exit left holds: that call
  // never comes back to let it go.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        CallLock lock{kRefusal};
        Holder holder(lock);  // never lets go
        stop_all_work();      // this thread exits
        int answer = 1;
        try {
          WorkCall exit_handlers_call;
          const CallScope scope(exit_handlers_call);
          lock.acquire();
          answer = 2;
        } catch (const WorkStopped&) {
          answer = 0;
        }
        std::_Exit(answer);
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

namespace {

// A progress callback as the module runs one: the caller's code, outside the
// call that reports, whose module calls are calls of their own.
template <class Code>
void in_callers_code(Code code) {
  const OutsideCall outside;
  WorkCall call;
  const CallScope scope(call);
  code();
}

constexpr const char* kSessionRefusal = "A rollout strategy cannot be used from inside its own rollout";

}  // namespace

TEST(RolloutSession, ItsOwnRolloutsCallbacksAreRefusedOnEveryThreadAndTheRolloutAnswersAsAlone) {
  const Board after = flip(starting_board());
  for (const bool as_module : {true, false}) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(threads) + (as_module ? " module callable" : " engine callback"));
      const auto cfg = tamrel::testing::rollout_cfg(48, 2, threads);
      const RolloutResult alone = RolloutStrategy(std::make_shared<PipStrategy>(), cfg).rollout_position(after, {});
      RolloutStrategy s(std::make_shared<PipStrategy>(), cfg);
      std::atomic<int> reports{0}, refused{0};
      const std::function<void()> operations[] = {
          [&] { s.set_seed(5); },
          [&] { s.set_move_filter(std::make_shared<PipStrategy>()); },
          [&] { s.clear_internal_caches(); },
          [&] { s.set_bearoff_db(std::shared_ptr<const BearoffDB>()); },
          [&] { s.rollout_position(after, {}); },
      };
      const auto try_one = [&] {
        try {
          operations[reports++ % 5]();
        } catch (const std::runtime_error& e) {
          if (std::string(e.what()) == kSessionRefusal) ++refused;
        }
      };
      const std::string answer = answer_within_seconds(
          [&] {
            WorkCall call;
            const CallScope scope(call);
            const RolloutResult r = s.rollout_position(after, [&](int, int) {
              if (as_module)
                in_callers_code(try_one);
              else
                try_one();  // a C++ callback: the engine marks it (CallbackScope)
            });
            EXPECT_EQ(r.equity, alone.equity);
          },
          [] {});
      EXPECT_EQ(answer, "took");
      EXPECT_GT(reports.load(), 5);
      EXPECT_EQ(refused.load(), reports.load());
      EXPECT_EQ(s.config.seed, cfg.seed);
    }
  }
}

TEST(RolloutSession, WhileItBuildsItsDiceASignalHandlersCallIsRefused) {
  // A rollout asked for more trials than its table holds builds the table
  // first, polling between blocks of rows; the handler that a poll runs
  // asks for the strategy, which would free the table being filled.
  const Board after = flip(starting_board());
  RolloutStrategy s(std::make_shared<PipStrategy>(), tamrel::testing::rollout_cfg(36, 2, 1));
  s.config.n_trials = 400000;
  s.config.truncation_depth = 100;
  struct HandlerPoll : SignalPoll {
    explicit HandlerPoll(RolloutStrategy& strategy) : s(strategy) {}
    bool raised() override {
      // Rows are built in order: the last one is still empty.
      building_dice = !s.dice_table.empty() && s.dice_table.back().empty();
      in_callers_code([&] {
        try {
          s.set_seed(5);
          answer = "took";
        } catch (const std::runtime_error& e) {
          answer = e.what();
        }
      });
      return true;  // then the handler raises, ending the call
    }
    RolloutStrategy& s;
    bool building_dice = false;
    std::string answer = "not asked";
  } poll(s);
  {
    WorkCall call(&poll);
    const CallScope scope(call);
    EXPECT_THROW(s.rollout_position(after, {}), WorkInterrupted);
  }
  EXPECT_TRUE(poll.building_dice);
  EXPECT_EQ(poll.answer, kSessionRefusal);
  EXPECT_EQ(s.config.seed, tamrel::testing::rollout_cfg(36, 2, 1).seed);
  s.config.n_trials = 36;
  s.config.truncation_depth = 2;
  EXPECT_NO_THROW(s.rollout_position(after, {}));
}

TEST(RolloutSession, ANestedRolloutsCallableCannotReachTheOuterStrategy) {
  // A's callable rolls out B, and B's callable calls A: on the thread that
  // holds A, on a worker of A, and from a worker of B.
  const Board after = flip(starting_board());
  for (const auto& [threads_a, threads_b] : {std::pair{1, 1}, std::pair{1, 3}, std::pair{3, 1}, std::pair{3, 3}}) {
    SCOPED_TRACE(std::to_string(threads_a) + " " + std::to_string(threads_b));
    RolloutStrategy a(std::make_shared<PipStrategy>(), tamrel::testing::rollout_cfg(16, 2, threads_a));
    RolloutStrategy b(std::make_shared<PipStrategy>(), tamrel::testing::rollout_cfg(16, 2, threads_b));
    std::atomic<int> inner_reports{0}, refused{0};
    const std::string answer = answer_within_seconds(
        [&] {
          WorkCall call;
          const CallScope scope(call);
          a.rollout_position(after, [&](int, int) {
            in_callers_code([&] {
              b.rollout_position(after, [&](int, int) {
                in_callers_code([&] {
                  ++inner_reports;
                  try {
                    a.set_seed(5);
                  } catch (const std::runtime_error&) {
                    ++refused;
                  }
                });
              });
            });
          });
        },
        [&] {});
    EXPECT_EQ(answer, "took");
    EXPECT_GT(inner_reports.load(), 0);
    EXPECT_EQ(refused.load(), inner_reports.load());
  }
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


TEST(RolloutSession, ACallsOwnThreadsTakeTurnsWithOneStrategy) {
  // A game series on threads of its own with one rollout strategy as a
  // player: each move choice holds the strategy, and the call's other
  // thread, asking meanwhile, waits its turn (were it refused, the series
  // would fail). The counts are those of one thread.
  const RolloutStrategy rollout(std::make_shared<PipStrategy>(), tamrel::testing::rollout_cfg(36, 2, 1));
  const PipStrategy pip;
  WorkCall call;
  const CallScope scope(call);
  const GameStats alone = play_game_shares(rollout, pip, 4, 11, 2, 1);
  const GameStats in_turn = play_game_shares(rollout, pip, 4, 11, 2, 2);
  EXPECT_EQ(in_turn.n_games, 4);
  EXPECT_EQ(std::make_tuple(in_turn.p1_wins, in_turn.p1_gammons, in_turn.p1_backgammons, in_turn.p2_wins,
                            in_turn.p2_gammons, in_turn.p2_backgammons),
            std::make_tuple(alone.p1_wins, alone.p1_gammons, alone.p1_backgammons, alone.p2_wins, alone.p2_gammons,
                            alone.p2_backgammons));
}
