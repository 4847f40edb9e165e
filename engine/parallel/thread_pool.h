// The process-wide worker pool. thread_pool() builds it on first use with
// available_cpus() workers and it lives until the process exits, so worker
// threads keep their thread-local caches from one call to the next. It knows
// nothing of boards: callers split their work by index and write the result
// of index i to a place of its own.
//
// A parallel call runs a number of strands; the calling thread is strand 0
// and does its share instead of only waiting. parallel_for(count, threads, fn)
// with w = min(count, threads) strands gives strand s the indices s, s + w,
// s + 2w, ... in increasing order, all on one thread; with count <= 1 or
// threads <= 1 it runs fn(0) .. fn(count - 1) in order on the caller.
// parallel_run(n, fn) calls fn once on each of its strands; fn shares out the
// work itself (an atomic counter), so the number of strands changes only
// speed, and it is capped at max(MAX_RUN_STRANDS, n_threads() + 1): a huge n
// costs neither tasks nor absurd numbers of calls. parallel_for keeps its
// exact strand count, because the mapping of indices to strands depends on it.
//
// Threads: every member may be called from any thread at once, workers
// included. A call never starts threads: it queues one entry that up to
// n_threads() idle workers take up, each claiming strands not yet taken;
// after strand 0 the caller claims and runs every strand no worker has
// started, and then waits only for strands already running. Nested calls from
// inside strands therefore always finish, whatever the strand count and the
// pool size (on a busy pool the caller simply runs them all). A worker that
// takes up an entry after its call has ended finds nothing to claim and
// touches nothing of the caller's. A worker left without work polls the
// queue for about 50 us, yielding the processor, before it sleeps, so that
// back-to-back calls do not pay for waking it. Strands work for the caller's
// call (work_call.h: they carry its CallScope), and a caller that polls for
// signals polls while it waits.
//
// Errors: no exception escapes a worker. The first exception of a call is
// kept, strands and indices not yet started are skipped, and once every
// strand of the call has finished it is rethrown on the caller. The pool
// stays usable. An empty std::function throws std::bad_function_call on the
// strand that calls it, like any other exception. Strands and indices not yet
// started ask stop_check (work_stop.h): once work is stopped they fail with
// WorkStopped, once the call is interrupted with WorkInterrupted. The unwind
// that ends a thread (pthread_exit) is never swallowed: the worker ends, its
// strand counts as failed, and the pool goes on with the others.
//
// Forks: a forked child has none of the parent's workers; its first parallel
// call builds a pool of its own (the parent's is left as it was, unused).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/parallel/work_stop.h"

namespace tamrel {

class MultiPlyThreadPool {
 public:
  // Strands of parallel_run beyond what the pool can run at once only find
  // the shared work gone; this bounds them on any machine.
  static constexpr int MAX_RUN_STRANDS = 256;

  // Starts max(n, 1) workers.
  explicit MultiPlyThreadPool(int n);
  // Lets the workers run what is queued, then joins them.
  ~MultiPlyThreadPool();
  MultiPlyThreadPool(const MultiPlyThreadPool&) = delete;
  MultiPlyThreadPool& operator=(const MultiPlyThreadPool&) = delete;

  int n_threads() const { return n_threads_; }

  void parallel_run(int n, const std::function<void()>& fn) const;

  template <class F>
  void parallel_for(int count, int threads, F&& fn) const {
    if (count <= 1 || threads <= 1) {
      for (int i = 0; i < count; ++i) fn(i);
      return;
    }
    const int w = count < threads ? count : threads;
    auto strand = [&fn, count, w](int s, const std::atomic<bool>& failed) {
      for (int i = s;;) {
        fn(i);
        if (count - i <= w) return;  // i + w >= count, without overflow
        i += w;
        if (stop_check(&failed) == StopReason::FAILED) return;
      }
    };
    run_strands(w, StrandBody(strand));
  }

 private:
  // A non-owning reference to the caller's strand function; it is called
  // only for a claimed strand, which the caller waits for.
  struct StrandBody {
    template <class G>
    explicit StrandBody(const G& g)
        : obj(&g), call([](const void* o, int s, const std::atomic<bool>& failed) {
            (*static_cast<const G*>(o))(s, failed);
          }) {}
    const void* obj;
    void (*call)(const void*, int, const std::atomic<bool>&);
  };
  struct StrandLatch;

  void run_strands(int strands, StrandBody body) const;
  void worker_loop();
  // The next queue entry with strands to claim, or null once stopping.
  std::shared_ptr<StrandLatch> take();
  std::shared_ptr<StrandLatch> take_locked();

  int n_threads_;
  std::vector<std::thread> workers_;
  mutable std::mutex queue_mutex_;
  mutable std::condition_variable queue_cv_;
  mutable std::deque<std::shared_ptr<StrandLatch>> tasks_;  // one entry per call
  mutable std::atomic<int> pending_{0};                     // tasks_.size(), read without the lock
  std::atomic<int> spinning_{0};                            // workers polling pending_
  int idle_ = 0;                                            // workers waiting on queue_cv_
  bool stopping_ = false;
};

// The CPUs this process may run on: its affinity mask (taskset, a
// container's CPU set), or the machine's hardware threads where the mask
// cannot be read; at least 1 and at most 4096. Read at the first use in each
// fork generation: a mask changed later in the same process is not seen, a
// forked child reads its own.
int available_cpus();

// The process-wide pool, built by the first call (in a forked child, by the
// child's first call).
MultiPlyThreadPool& thread_pool();

// Hands the items 0 .. n_items - 1 out one at a time, from a shared counter,
// to `threads` threads started for the call, which work for the caller's
// call; work(worker, item, failed) runs item on worker 0 .. threads - 1,
// and may end early once `failed` is set. With threads <= 1 the caller runs
// them in order as worker 0. The caller only waits (polling for signals if it
// polls). The first exception (of the work, or a thread that could not
// start) stops the hand-out; every started thread is joined, then it is
// rethrown on the caller.
void run_on_own_threads(int threads, int n_items,
                        const std::function<void(int worker, int item, const std::atomic<bool>& failed)>& work);

// thread_pool().parallel_run / parallel_for; the first call of either builds
// the pool even when the work then runs on the caller alone.
void multipy_parallel_run(int n, const std::function<void()>& fn);
void multipy_parallel_for(int count, int threads, const std::function<void(int)>& fn);

}  // namespace tamrel
