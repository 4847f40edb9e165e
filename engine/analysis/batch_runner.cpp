#include "engine/analysis/batch_runner.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_stop.h"

namespace tamrel {

namespace {

// What the threads of one call share.
struct BatchState {
  BatchState(const std::function<void(int)>& w, int n) : work(w), n_items(n) {}

  const std::function<void(int)>& work;
  const int n_items;
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::exception_ptr first_error;

  // Keeps the first error and ends the hand-out.
  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!first_error) first_error = std::move(e);
    }
    stop.store(true);
  }

  void worker() {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const int i = next.fetch_add(1);
        if (i >= n_items) return;
        stop_point();
        work(i);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }
};

}  // namespace

int batch_thread_count(int requested, int n_items) {
  const int n = requested > 0 ? requested : hardware_threads();
  return std::min({n, n_items, hardware_threads()});
}

void run_batch(int n_items, int n_threads, const std::function<void(int)>& work) {
  const int t = batch_thread_count(n_threads, n_items);
  if (t <= 1) {
    for (int i = 0; i < n_items; ++i) {
      stop_point();
      work(i);
    }
    return;
  }

  BatchState state(work, n_items);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(t));
  for (int k = 0; k < t; ++k) {
    try {
      threads.emplace_back([&state] { state.worker(); });
    } catch (...) {
      // The threads already running stop at their next item.
      state.fail(std::current_exception());
      break;
    }
  }
  for (std::thread& th : threads) th.join();
  if (state.first_error) std::rethrow_exception(state.first_error);
}

}  // namespace tamrel
