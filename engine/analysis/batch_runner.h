// Spreads the items of one batch analysis over threads started for the call
// (not the worker pool: the per-item work may use the pool itself).
//
// Items are handed out one at a time from a shared counter, so threads that
// draw cheap items take more of them; each item's work writes only that
// item's result, so the thread count changes speed, never a result.
//
// Errors: no exception escapes a batch thread. The first exception of a call
// (raised by the work, or a thread that could not be started) stops the
// hand-out, every started thread is joined, and then it is rethrown on the
// caller. Items not yet handed out are skipped.
#pragma once

#include <functional>

namespace tamrel {

// The threads a batch of n_items uses when `requested` are asked for: 0 or
// negative means the CPUs the process may run on (at least 1); never more
// than the items, and never more than those CPUs, so a huge request starts
// no more threads than the process can run at once.
int batch_thread_count(int requested, int n_items);

// Calls work(i) once for every i in [0, n_items). With
// batch_thread_count(n_threads, n_items) of 1 or less the calling thread
// runs them in index order; otherwise that many threads are started and the
// calling thread only waits for them (run_on_own_threads).
void run_batch(int n_items, int n_threads, const std::function<void(int)>& work);

}  // namespace tamrel
