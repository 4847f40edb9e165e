// The worker pool: which thread runs which index, nested calls, exceptions.
// Strands are told apart by the thread and the order each index ran in, and
// concurrency is forced with gates that strands open for each other, so no
// test depends on timing. The gates give up after a long wait only so that a
// broken pool fails instead of hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <pthread.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_stop.h"

using namespace tamrel;

namespace {

constexpr auto kGiveUp = std::chrono::seconds(30);

// A flag that threads wait on until another thread sets it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kGiveUp, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Releases its waiters once n threads have arrived.
class Barrier {
 public:
  explicit Barrier(int n) : left_(n) {}
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> lock(m_);
    if (--left_ == 0) cv_.notify_all();
    return cv_.wait_for(lock, kGiveUp, [this] { return left_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
};

// Ends the test program if a scope takes far too long: a pool that
// deadlocks then fails instead of hanging.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(m_);
          if (!cv_.wait_for(lock, kGiveUp, [this] { return done_; })) {
            std::fprintf(stderr, "deadlock: the pool did not finish within %lld s\n",
                         static_cast<long long>(kGiveUp.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Every test runs under a watchdog.
class ThreadPool : public ::testing::Test {
 private:
  Watchdog watchdog_;
};

// Runs run(count, threads, fn), a pool's parallel_for or the free function,
// and checks every index against the mapping: each runs once; with w = min(count, threads) strands, the indices
// s, s + w, ... of strand s run on one thread in increasing order and without
// another strand's index in between; strand 0 is the caller's.
template <class Run>
void check_mapping_of(Run&& run, int count, int threads) {
  SCOPED_TRACE("count " + std::to_string(count) + ", threads " + std::to_string(threads));
  const int n = std::max(count, 0);
  std::vector<std::atomic<int>> calls(static_cast<std::size_t>(n));
  std::vector<std::thread::id> thread_of(static_cast<std::size_t>(n));
  std::vector<long> order(static_cast<std::size_t>(n));
  std::atomic<long> clock{0};
  std::atomic<int> out_of_range{0};
  run(count, threads, [&](int i) {
    if (i < 0 || i >= n) {
      out_of_range.fetch_add(1);
      return;
    }
    calls[static_cast<std::size_t>(i)].fetch_add(1);
    thread_of[static_cast<std::size_t>(i)] = std::this_thread::get_id();
    order[static_cast<std::size_t>(i)] = clock.fetch_add(1);
  });
  EXPECT_EQ(out_of_range.load(), 0);
  for (int i = 0; i < n; ++i) ASSERT_EQ(calls[static_cast<std::size_t>(i)].load(), 1) << "index " << i;
  const auto caller = std::this_thread::get_id();
  if (count <= 1 || threads <= 1) {
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(thread_of[static_cast<std::size_t>(i)], caller) << "index " << i;
      EXPECT_EQ(order[static_cast<std::size_t>(i)], i) << "index " << i;
    }
    return;
  }
  const int w = std::min(count, threads);
  if (n > 0) {
    EXPECT_EQ(thread_of[0], caller);
  }
  std::map<std::thread::id, std::vector<std::pair<long, int>>> by_thread;
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    EXPECT_EQ(thread_of[k], thread_of[static_cast<std::size_t>(i % w)]) << "index " << i;
    by_thread[thread_of[k]].push_back({order[k], i});
  }
  // On each thread, a strand starts with its first index and runs to its
  // last before the next one starts.
  for (auto& entry : by_thread) {
    auto& ran = entry.second;
    std::sort(ran.begin(), ran.end());
    for (std::size_t k = 0; k < ran.size(); ++k) {
      const int i = ran[k].second;
      if (k == 0 || ran[k - 1].second + w >= count) {
        EXPECT_LT(i, w) << "index " << i << " starts a strand";
      } else {
        EXPECT_EQ(i, ran[k - 1].second + w) << "index " << i << " follows index " << ran[k - 1].second;
      }
    }
  }
}

void check_mapping(const MultiPlyThreadPool& pool, int count, int threads) {
  check_mapping_of([&pool](int c, int t, auto&& fn) { pool.parallel_for(c, t, fn); }, count, threads);
}

const std::vector<std::pair<int, int>> kShapes = {{21, 4}, {3, 10}, {0, 8},  {-5, 8},  {5, 1},  {5, 0},
                                                  {1, 8},  {21, 8}, {21, 21}, {21, 64}, {2, 2}, {8, -3}};

TEST_F(ThreadPool, ParallelForMappingOnProcessPool) {
  for (const auto& shape : kShapes) check_mapping(thread_pool(), shape.first, shape.second);
  // The std::function instance that the engine's callers go through.
  for (const auto& shape : kShapes)
    check_mapping_of([](int c, int t, const std::function<void(int)>& fn) { multipy_parallel_for(c, t, fn); },
                     shape.first, shape.second);
}

TEST_F(ThreadPool, ParallelForMappingWithMoreStrandsThanWorkers) {
  MultiPlyThreadPool pool(2);
  for (const auto& shape : kShapes) check_mapping(pool, shape.first, shape.second);
  check_mapping(pool, 100, 37);
}

TEST_F(ThreadPool, ProcessPoolIsBuiltOnceWithOneWorkerPerCore) {
  MultiPlyThreadPool& pool = thread_pool();
  EXPECT_EQ(&pool, &thread_pool());
  // One worker per CPU the process may run on (its affinity mask).
  EXPECT_EQ(pool.n_threads(), available_cpus());
  EXPECT_EQ(MultiPlyThreadPool(0).n_threads(), 1);
  EXPECT_EQ(MultiPlyThreadPool(-4).n_threads(), 1);
}

TEST_F(ThreadPool, WorkersRunStrandsAtTheSameTime) {
  // Four strands that each wait for all four can only finish if the caller
  // and all three workers run one each.
  MultiPlyThreadPool pool(3);
  Barrier barrier(4);
  std::atomic<int> met{0};
  std::vector<std::thread::id> thread_of(4);
  pool.parallel_for(4, 4, [&](int i) {
    thread_of[static_cast<std::size_t>(i)] = std::this_thread::get_id();
    if (barrier.arrive_and_wait()) met.fetch_add(1);
  });
  EXPECT_EQ(met.load(), 4);
  std::sort(thread_of.begin(), thread_of.end());
  EXPECT_EQ(std::unique(thread_of.begin(), thread_of.end()) - thread_of.begin(), 4);
}

TEST_F(ThreadPool, ParallelRunCallsOncePerStrand) {
  MultiPlyThreadPool pool(3);
  for (int n : {-2, 0, 1, 2, 4, 9}) {
    std::atomic<int> calls{0};
    std::atomic<int> on_caller{0};
    const auto caller = std::this_thread::get_id();
    pool.parallel_run(n, [&] {
      calls.fetch_add(1);
      if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
    });
    EXPECT_EQ(calls.load(), std::max(n, 1)) << "n " << n;
    EXPECT_GE(on_caller.load(), 1) << "n " << n;
  }
  std::atomic<int> calls{0};
  multipy_parallel_run(4, [&] { calls.fetch_add(1); });
  EXPECT_EQ(calls.load(), 4);
}

TEST_F(ThreadPool, HugeParallelRunIsCappedAndStillDoesAllWork) {
  // The callers' pattern: strands take items from a shared counter, so
  // fewer strands than asked change nothing but speed.
  MultiPlyThreadPool pool(3);
  const int items = 5000;
  std::vector<std::atomic<int>> done(items);
  std::atomic<int> next{0};
  std::atomic<int> calls{0};
  pool.parallel_run(1 << 30, [&] {
    calls.fetch_add(1);
    for (int i = next.fetch_add(1); i < items; i = next.fetch_add(1)) done[static_cast<std::size_t>(i)].fetch_add(1);
  });
  EXPECT_EQ(calls.load(), MultiPlyThreadPool::MAX_RUN_STRANDS);
  for (int i = 0; i < items; ++i) ASSERT_EQ(done[static_cast<std::size_t>(i)].load(), 1) << "item " << i;
}

// Three levels of calls, each asking for more strands than the pool has;
// every innermost slot must be written exactly once.
void nested_calls(const MultiPlyThreadPool& pool, int strands) {
  const int outer = 2 * strands + 1;
  const int middle = 21;
  std::vector<std::atomic<int>> slots(static_cast<std::size_t>(outer * middle * 3));
  pool.parallel_for(outer, strands, [&](int a) {
    pool.parallel_for(middle, strands, [&](int b) {
      std::atomic<int> k{0};
      pool.parallel_run(3, [&] {
        const int c = k.fetch_add(1);
        slots[static_cast<std::size_t>((a * middle + b) * 3 + c)].fetch_add(1);
      });
    });
  });
  for (std::size_t k = 0; k < slots.size(); ++k) ASSERT_EQ(slots[k].load(), 1) << "slot " << k;
}

TEST_F(ThreadPool, NestedCallsFinishOnOneWorker) {
  MultiPlyThreadPool pool(1);
  nested_calls(pool, 8);
}

TEST_F(ThreadPool, NestedCallsFinishOnTwoWorkers) {
  MultiPlyThreadPool pool(2);
  nested_calls(pool, 5);
}

TEST_F(ThreadPool, NestedCallsFinishWithMoreStrandsThanWorkers) {
  nested_calls(thread_pool(), 3 * thread_pool().n_threads() + 1);
}

TEST_F(ThreadPool, NestedCallWaitsForItsRunningStrandsOnly) {
  // The caller holds strand 0 until the only worker has taken strand 1,
  // which then makes an inner call: with no worker free, that worker must
  // run every strand of its own call while the outer caller waits for it.
  MultiPlyThreadPool pool(1);
  Gate worker_inside;
  std::atomic<int> inner_done{0};
  pool.parallel_for(2, 2, [&](int a) {
    if (a == 0) {
      worker_inside.wait();
      return;
    }
    worker_inside.open();
    pool.parallel_for(21, 8, [&](int) { inner_done.fetch_add(1); });
  });
  EXPECT_EQ(inner_done.load(), 21);
}

TEST_F(ThreadPool, CallsWhileTheOnlyWorkerIsHeldRunOnTheCaller) {
  // While the only worker is held, calls run all their strands on the
  // caller; whatever they queued must be harmless to the worker once it is
  // free, after those calls, and their locals, are gone.
  MultiPlyThreadPool pool(1);
  Gate release;
  Barrier both_in(3);  // the holder's two strands and this thread
  std::thread holder([&] {
    pool.parallel_run(2, [&] {
      both_in.arrive_and_wait();
      release.wait();
    });
  });
  ASSERT_TRUE(both_in.arrive_and_wait());
  for (int call = 0; call < 50; ++call) {
    std::vector<int> slot(21, 0);
    pool.parallel_for(21, 8, [&](int i) { slot[static_cast<std::size_t>(i)] += i + call; });
    for (int i = 0; i < 21; ++i) ASSERT_EQ(slot[static_cast<std::size_t>(i)], i + call);
  }
  release.open();
  holder.join();
  check_mapping(pool, 21, 4);
}

TEST_F(ThreadPool, ConcurrentCallersShareThePool) {
  // Callers on several threads at once, the queue contended: every call
  // gets each of its indices run exactly once.
  MultiPlyThreadPool pool(2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int call = 0; call < 400; ++call) {
        const int count = 1 + (call * 7 + t) % 30;
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        pool.parallel_for(count, 2 + (call + t) % 9, [&](int i) { hits[static_cast<std::size_t>(i)].fetch_add(1); });
        for (auto& h : hits)
          if (h.load() != 1) wrong.fetch_add(1);
      }
    });
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

struct Tagged : std::runtime_error {
  explicit Tagged(int s) : std::runtime_error("strand " + std::to_string(s)), strand(s) {}
  int strand;
};

// Three strands on three threads; strand `thrower` throws while the other
// two are still running, and they finish only after the throw.
void exception_while_others_run(int thrower) {
  SCOPED_TRACE("thrower " + std::to_string(thrower));
  MultiPlyThreadPool pool(2);
  Barrier all_in(3);
  Gate thrown;
  std::atomic<int> finished{0};
  std::vector<std::thread::id> thread_of(3);
  try {
    pool.parallel_for(3, 3, [&](int i) {
      thread_of[static_cast<std::size_t>(i)] = std::this_thread::get_id();
      all_in.arrive_and_wait();
      if (i == thrower) {
        thrown.open();
        throw Tagged(i);
      }
      thrown.wait();
      finished.fetch_add(1);
    });
    ADD_FAILURE() << "no exception";
  } catch (const Tagged& e) {
    EXPECT_EQ(e.strand, thrower);
    EXPECT_EQ(finished.load(), 2);
  }
  EXPECT_EQ(thread_of[0], std::this_thread::get_id());
  if (thrower != 0) {
    EXPECT_NE(thread_of[static_cast<std::size_t>(thrower)], std::this_thread::get_id());
  }
  check_mapping(pool, 21, 3);
}

TEST_F(ThreadPool, ExceptionInCallersStrandWaitsForTheOthers) { exception_while_others_run(0); }

TEST_F(ThreadPool, ExceptionInWorkersStrandReachesTheCaller) {
  exception_while_others_run(1);
  exception_while_others_run(2);
}

TEST_F(ThreadPool, OneExceptionOfManyReachesTheCaller) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    int caught = 0;
    try {
      multipy_parallel_for(21, 8, [&](int i) {
        ran.fetch_add(1);
        throw Tagged(i);
      });
    } catch (const Tagged& e) {
      ++caught;
      EXPECT_GE(e.strand, 0);
      EXPECT_LT(e.strand, 21);
    }
    EXPECT_EQ(caught, 1);
    EXPECT_GE(ran.load(), 1);
    EXPECT_LE(ran.load(), 21);
  }
  std::atomic<int> calls{0};
  EXPECT_THROW(multipy_parallel_run(6,
                                    [&] {
                                      if (calls.fetch_add(1) % 2 == 1) throw std::logic_error("odd call");
                                    }),
               std::logic_error);
  check_mapping(thread_pool(), 21, 8);
}

TEST_F(ThreadPool, ExceptionInNestedCallReachesTheOuterCaller) {
  MultiPlyThreadPool pool(2);
  EXPECT_THROW(pool.parallel_for(6, 6,
                                 [&](int a) {
                                   pool.parallel_for(21, 4, [&](int b) {
                                     if (a == 4 && b == 13) throw std::out_of_range("inner");
                                   });
                                 }),
               std::out_of_range);
  nested_calls(pool, 4);
}

TEST_F(ThreadPool, EmptyFunctionThrowsBadFunctionCall) {
  const std::function<void(int)> none_for;
  const std::function<void()> none_run;
  EXPECT_THROW(multipy_parallel_for(5, 3, none_for), std::bad_function_call);
  EXPECT_THROW(multipy_parallel_for(5, 1, none_for), std::bad_function_call);
  EXPECT_NO_THROW(multipy_parallel_for(0, 3, none_for));
  EXPECT_THROW(multipy_parallel_run(4, none_run), std::bad_function_call);
  EXPECT_THROW(multipy_parallel_run(1, none_run), std::bad_function_call);
  check_mapping(thread_pool(), 21, 8);
}

TEST_F(ThreadPool, AThreadEndedInsideAStrandLeavesThePoolAndTheProcess) {
  // A worker whose thread is ended inside a strand (as a thread entering an
  // exiting interpreter is) lets the unwind end it: the call fails instead
  // of the process, and the pool goes on with its other worker.
  MultiPlyThreadPool pool(2);
  Gate worker_started;
  bool waited = false;
  EXPECT_THROW(pool.parallel_for(2, 2,
                                 [&](int i) {
                                   if (i == 0) {
                                     waited = worker_started.wait();
                                     return;
                                   }
                                   worker_started.open();
                                   pthread_exit(nullptr);
                                 }),
               WorkStopped);
  EXPECT_TRUE(waited);
  check_mapping(pool, 21, 3);
}

TEST(ThreadPoolStopped, StrandsNotYetStartedFailOnceWorkIsStopped) {
  // The stop is for good, so it runs in a child process of its own. Another
  // thread stops the work: the stopping thread's own work is served.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> ran{0};
        multipy_parallel_for(21, 4, [&](int) { ran.fetch_add(1); });
        std::thread([] { stop_all_work(); }).join();
        bool stopped = false;
        try {
          multipy_parallel_for(21, 4, [&](int) { ran.fetch_add(1); });
        } catch (const WorkStopped& e) {
          stopped = std::string(e.what()) == "work stopped: the process is exiting";
        }
        // Work on the caller alone is not a strand of the pool: it runs.
        multipy_parallel_for(3, 1, [&](int) { ran.fetch_add(1); });
        std::_Exit(stopped && ran.load() == 24 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPoolStopped, TheStoppingThreadsWorkIsServedOnEveryStrand) {
  // The thread that stops all work runs the exit handlers: what it asks for
  // afterwards runs, on the pool's workers too; another thread's is refused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        stop_all_work();
        std::atomic<int> ran{0};
        multipy_parallel_for(21, 4, [&](int) { ran.fetch_add(1); });
        multipy_parallel_run(4, [&] { ran.fetch_add(100); });
        bool refused = false;
        std::thread([&] {
          try {
            multipy_parallel_for(21, 4, [&](int) {});
          } catch (const WorkStopped&) {
            refused = true;
          }
        }).join();
        std::_Exit(refused && ran.load() == 421 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
