// Stopping the engine's work when the process exits. Once stop_all_work()
// has been called (by the Python module's exit hook, before the interpreter
// finalizes), long work ends at its next boundary by throwing WorkStopped
// instead of running on while the process goes away: a pool strand not yet
// started, a chunk of rollout trials (or a trial, on one thread), a game of
// a series, a batch item, a benchmark problem, a training game or a group
// of samples. The flag is never cleared. A single search that runs on one
// thread is not interrupted: it ends with the evaluation it is in.
#pragma once

#include <atomic>
#include <stdexcept>

// For functions that catch the unwind that ends a thread
// (abi::__forced_unwind) to let it pass: that unwind carries no C++ object,
// so the reference its handler binds is null, which the sanitizer's null
// check would report although the runtime defines the handler this way.
#if defined(__GNUC__)
#define TAMREL_PASSES_THREAD_END __attribute__((no_sanitize("null")))
#else
#define TAMREL_PASSES_THREAD_END
#endif

namespace tamrel {

class WorkStopped : public std::runtime_error {
 public:
  WorkStopped() : std::runtime_error("work stopped: the process is exiting") {}
};

namespace detail {
inline std::atomic<bool> work_stop_flag{false};
}  // namespace detail

// Read at every boundary of long loops: one relaxed load, since a stop only
// has to be seen soon, not at once.
inline bool work_stopped() noexcept { return detail::work_stop_flag.load(std::memory_order_relaxed); }

inline void stop_all_work() noexcept { detail::work_stop_flag.store(true, std::memory_order_relaxed); }

// Throws WorkStopped once work is stopped.
inline void stop_point() {
  if (work_stopped()) throw WorkStopped();
}

}  // namespace tamrel
