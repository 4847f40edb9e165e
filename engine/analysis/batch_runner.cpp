/*
 * Sizes the thread count for a batch, then hands every item index to the caller's work through
 * run_on_own_threads.
 */
#include "engine/analysis/batch_runner.h"

#include <algorithm>

#include "engine/parallel/thread_pool.h"

namespace tamrel {

int batch_thread_count(int requested, int n_items) {
  const int n = requested > 0 ? requested : available_cpus();
  // Example: requested 64, 10 items, 8 CPUs gives 8; zero items gives 0.
  return std::min({n, n_items, available_cpus()});
}

void run_batch(int n_items, int n_threads, const std::function<void(int)>& work) {
  // The wrapper ignores the leading int and the atomic flag, passing only the item index to work.
  run_on_own_threads(batch_thread_count(n_threads, n_items), n_items,
                     [&work](int, int item, const std::atomic<bool>&) { work(item); });
}

}  // namespace tamrel
