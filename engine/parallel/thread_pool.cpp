#include "engine/parallel/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "engine/parallel/fork_generation.h"
#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tamrel {

// The state of one parallel call, which is also its entry in the pool's
// queue. Workers hold it by shared_ptr, so one that takes it up after the
// call has returned still finds it alive; the caller's strand function is
// reached only through a claimed strand.
struct MultiPlyThreadPool::StrandLatch {
  StrandLatch(int n, StrandBody b) : strands(n), body(b), slot(strand_slot_of(current_slot())) {}

  const int strands;
  const StrandBody body;
  const CallSlot slot;  // the caller's call, which every strand works for
  std::atomic<int> next{1};  // strand 0 is the caller's
  std::atomic<int> done{0};
  std::atomic<bool> failed{false};
  // Workers still wanted for the call's queue entry; changed only under the
  // pool's queue mutex, read without it as a hint.
  std::atomic<int> helpers{0};
  std::exception_ptr error;  // written once, by the strand that set failed
  std::mutex mutex;
  std::condition_variable cv;

  TAMREL_PASSES_THREAD_END void run(int s) {
    if (!failed.load(std::memory_order_relaxed)) {
      try {
        const CallScope scope(slot);
        stop_point();  // once work is stopped or interrupted, no strand starts
        body.call(body.obj, s, failed);
#if defined(__GLIBCXX__)
      } catch (abi::__forced_unwind&) {
        // The thread itself is being ended (a thread that entered an
        // exiting interpreter is): the unwind goes on, and the call, which
        // waits for this strand, learns that it failed.
        if (!failed.exchange(true)) error = std::make_exception_ptr(WorkStopped());
        finish();
        throw;
#endif
      } catch (...) {
        if (!failed.exchange(true)) error = std::current_exception();
      }
    }
    finish();
  }

  // The release half publishes error to the caller, who reads done with
  // acquire. The notification is sent under the mutex so that the caller
  // cannot check done and start waiting in between.
  void finish() {
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == strands) {
      std::lock_guard<std::mutex> lock(mutex);
      cv.notify_one();
    }
  }

  // Runs strands until none is left unclaimed.
  void help() {
    for (int s = next.fetch_add(1, std::memory_order_relaxed); s < strands;
         s = next.fetch_add(1, std::memory_order_relaxed))
      run(s);
  }

  // Returns whether the caller's call was interrupted while it waited.
  bool wait() {
    if (done.load(std::memory_order_acquire) == strands) return false;
    std::unique_lock<std::mutex> lock(mutex);
    return wait_in_slices(
        lock, cv, [this] { return done.load(std::memory_order_acquire) == strands; }, WaitFor::OWN_STRANDS);
  }
};

namespace {

// Workers that run out of work keep polling this long before they sleep, so
// that a search's back-to-back calls find them awake: waking a sleeping
// thread costs far more than a short parallel call.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// The queue lock is held only for a few deque operations: try briefly
// before blocking, since a blocked thread costs a wake-up.
void lock_briefly(std::mutex& m) {
  for (int k = 0; k < 64; ++k) {
    if (m.try_lock()) return;
    cpu_relax();
  }
  m.lock();
}

}  // namespace

MultiPlyThreadPool::MultiPlyThreadPool(int n) : n_threads_(n < 1 ? 1 : n) {
  workers_.reserve(static_cast<std::size_t>(n_threads_));
  try {
    for (int i = 0; i < n_threads_; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    // A thread that could not start: stop the ones that did, since a
    // joinable thread left behind would end the process.
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    for (std::thread& t : workers_) t.join();
    throw;
  }
}

MultiPlyThreadPool::~MultiPlyThreadPool() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::shared_ptr<MultiPlyThreadPool::StrandLatch> MultiPlyThreadPool::take_locked() {
  while (!tasks_.empty()) {
    std::shared_ptr<StrandLatch> latch = tasks_.front();
    // An entry stays at the front until as many workers as its call asked
    // for have taken it, or until every strand is claimed (its caller could
    // not take it back): then it is dropped.
    const bool open = latch->next.load(std::memory_order_relaxed) < latch->strands;
    if (!open || latch->helpers.fetch_sub(1, std::memory_order_relaxed) == 1) {
      latch->helpers.store(0, std::memory_order_relaxed);
      tasks_.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (open) return latch;
  }
  return nullptr;
}

std::shared_ptr<MultiPlyThreadPool::StrandLatch> MultiPlyThreadPool::take() {
  spinning_.fetch_add(1, std::memory_order_relaxed);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned k = 1;; ++k) {
    if (pending_.load(std::memory_order_relaxed) > 0 && queue_mutex_.try_lock()) {
      std::lock_guard<std::mutex> lock(queue_mutex_, std::adopt_lock);
      if (auto latch = take_locked()) {
        spinning_.fetch_sub(1, std::memory_order_relaxed);
        return latch;
      }
    }
    // Yielding after a few rounds gives the processor to the caller or to
    // anything else that is waiting for it on a busy machine.
    if (k < 32) {
      cpu_relax();
    } else {
      std::this_thread::yield();
      if (k % 8 == 0 && std::chrono::steady_clock::now() > until) break;
    }
  }
  // Leaving the spin before taking the lock: a caller that queues after
  // this counts the worker as asleep and wakes it.
  spinning_.fetch_sub(1, std::memory_order_relaxed);
  lock_briefly(queue_mutex_);
  std::unique_lock<std::mutex> lock(queue_mutex_, std::adopt_lock);
  for (;;) {
    if (auto latch = take_locked()) return latch;
    if (stopping_) return nullptr;  // and nothing is left to run
    ++idle_;
    queue_cv_.wait(lock);
    --idle_;
  }
}

TAMREL_PASSES_THREAD_END void MultiPlyThreadPool::worker_loop() {
  while (std::shared_ptr<StrandLatch> latch = take()) {
    // Strands catch their own exceptions; this only keeps anything else
    // from ending the process. The unwind that ends the thread itself
    // passes: swallowing it would end the process instead.
    try {
      latch->help();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
      throw;
#endif
    } catch (...) {
    }
  }
}

void MultiPlyThreadPool::run_strands(int strands, StrandBody body) const {
  auto latch = std::make_shared<StrandLatch>(strands, body);
  // More helpers than workers would only find the strands taken.
  const int helpers = strands - 1 < n_threads_ ? strands - 1 : n_threads_;
  int wake = 0;
  try {
    lock_briefly(queue_mutex_);
    std::lock_guard<std::mutex> lock(queue_mutex_, std::adopt_lock);
    latch->helpers.store(helpers, std::memory_order_relaxed);
    tasks_.push_back(latch);
    pending_.fetch_add(1, std::memory_order_relaxed);
    // Spinning workers find the entry by themselves; wake sleepers for the
    // rest. The caller goes straight to its own strand.
    wake = helpers - spinning_.load(std::memory_order_relaxed);
    if (wake > idle_) wake = idle_;
  } catch (...) {
    // Out of memory while queueing: the caller runs every strand itself.
  }
  for (int i = 0; i < wake; ++i) queue_cv_.notify_one();
  latch->run(0);
  latch->help();
  // Every strand is claimed now. Take the entry back if no worker has taken
  // it up in full and the lock is free; otherwise the next worker to look
  // at the queue drops it.
  if (latch->helpers.load(std::memory_order_relaxed) > 0 && queue_mutex_.try_lock()) {
    std::lock_guard<std::mutex> lock(queue_mutex_, std::adopt_lock);
    if (latch->helpers.load(std::memory_order_relaxed) > 0) {
      latch->helpers.store(0, std::memory_order_relaxed);
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
        if (*it == latch) {
          tasks_.erase(it);
          pending_.fetch_sub(1, std::memory_order_relaxed);
          break;
        }
    }
  }
  const bool interrupted = latch->wait();
  // Moved out, so that a worker dropping the latch later never holds the
  // last reference to the exception the caller is handling.
  if (std::exception_ptr error = std::move(latch->error)) std::rethrow_exception(error);
  // A handler raised while the caller waited, and every strand had already
  // passed its last boundary: the call still ends here.
  if (interrupted) throw WorkInterrupted();
}

void MultiPlyThreadPool::parallel_run(int n, const std::function<void()>& fn) const {
  if (n < 2) {
    fn();
    return;
  }
  const int cap = n_threads_ + 1 > MAX_RUN_STRANDS ? n_threads_ + 1 : MAX_RUN_STRANDS;
  auto strand = [&fn](int, const std::atomic<bool>&) { fn(); };
  run_strands(n < cap ? n : cap, StrandBody(strand));
}

namespace {

constexpr int kMaxCpus = 4096;

int count_available_cpus() {
  // A set sized for kMaxCpus: the fixed cpu_set_t holds only 1024.
  if (cpu_set_t* set = CPU_ALLOC(kMaxCpus)) {
    const std::size_t size = CPU_ALLOC_SIZE(kMaxCpus);
    CPU_ZERO_S(size, set);
    const int n = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (n > 0) return std::min(n, kMaxCpus);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : static_cast<int>(std::min(hw, static_cast<unsigned>(kMaxCpus)));
}

// The pool and the CPU count of this process. A child finds the parent's of
// another generation: the pool's workers do not exist there and its locks
// may be held for ever, and the child may have narrowed its mask after the
// fork, so it builds and reads its own at its first use.
PerForkGeneration<MultiPlyThreadPool>& process_pools() {
  static auto* pools = new PerForkGeneration<MultiPlyThreadPool>();  // never destroyed: workers live to the end
  return *pools;
}
PerForkGeneration<int>& cpu_counts() {
  static auto* counts = new PerForkGeneration<int>();
  return *counts;
}

}  // namespace

int available_cpus() {
  return cpu_counts().get(count_available_cpus);
}

MultiPlyThreadPool& thread_pool() {
  return process_pools().get([] { return MultiPlyThreadPool(available_cpus()); });
}

void run_on_own_threads(int threads, int n_items,
                        const std::function<void(int worker, int item, const std::atomic<bool>& failed)>& work) {
  std::atomic<bool> failed{false};
  if (threads <= 1 || n_items <= 1) {
    for (int i = 0; i < n_items; ++i) {
      stop_point();
      work(0, i, failed);
    }
    return;
  }

  struct Shared {
    std::atomic<int> next{0};
    std::mutex mutex;
    std::condition_variable finished_cv;
    int finished = 0;
    std::exception_ptr first_error;
  } shared;
  const CallSlot slot = strand_slot_of(current_slot());
  auto fail = [&](std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      if (!shared.first_error) shared.first_error = std::move(e);
    }
    failed.store(true, std::memory_order_release);
  };
  auto worker = [&](int w) {
    const CallScope scope(slot);
    try {
      for (;;) {
        if (stop_check(&failed) == StopReason::FAILED) break;
        const int i = shared.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n_items) break;
        work(w, i, failed);
      }
    } catch (...) {
      fail(std::current_exception());
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    ++shared.finished;
    shared.finished_cv.notify_one();
  };

  std::vector<std::thread> started;
  started.reserve(static_cast<std::size_t>(threads));
  for (int w = 0; w < threads; ++w) {
    try {
      started.emplace_back(worker, w);
    } catch (...) {
      // The threads already running stop at their next item.
      fail(std::current_exception());
      break;
    }
  }
  bool interrupted;
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    const int n = static_cast<int>(started.size());
    interrupted = wait_in_slices(lock, shared.finished_cv, [&] { return shared.finished == n; }, WaitFor::OWN_STRANDS);
  }
  for (std::thread& t : started) t.join();
  if (shared.first_error) std::rethrow_exception(shared.first_error);
  if (interrupted) throw WorkInterrupted();
}

void multipy_parallel_run(int n, const std::function<void()>& fn) { thread_pool().parallel_run(n, fn); }

void multipy_parallel_for(int count, int threads, const std::function<void(int)>& fn) {
  thread_pool().parallel_for(count, threads, fn);
}

}  // namespace tamrel
