// Why long work stops before its end, the one place that asks, and the one
// way a thread waits for another.
//
// Long work belongs to a call and its threads carry it (work_call.h). At its
// boundaries (pool strands and parallel_for indices, rollout chunks and
// serial trials, the internal nodes of searches, games, batch items, blocks
// of rows of a batch encoding, benchmark problems, training games and sample
// groups, the slices of a wait on a file or on a strategy in use, a wait for
// a claimed slot) long work asks stop_check, which answers in this order:
//
//   1. failed      another strand of the same hand-out failed: its error is
//                  the call's, so the loop only ends;
//   2. exiting     the process is exiting (stop_all_work), the call was not
//                  made on the thread that runs the exit handlers, and it is
//                  not short work served at exit (AtExit): throws
//                  WorkStopped;
//   3. interrupted a signal handler raised on the thread that made the call
//                  or a call it was made inside (only a call with a
//                  SignalPoll polls, and only on that thread, where the
//                  handlers run), or a call it was made inside was
//                  abandoned (its progress callable raised): throws
//                  WorkInterrupted;
//   4. cancelled   the rollout's cancel flag: the loop ends, and the rollout
//                  throws RolloutCancelled once its strands have returned.
//
// A failure already holds the call's error; an exit ends every call but the
// exit thread's own and short work; a signal ends the one call whose thread
// received it, and the calls made inside it; a cancel ends the rollouts of
// one strategy. The searches ask stop_point at every internal node they
// expand (after the node's cache probe), so a search stops within one node's
// own work on each of its threads, on one thread as on the pool.
//
// Waits for another thread's work (a strategy serving another call, a file)
// come in slices of WAIT_SLICE with the stop question between them, and a
// wait for a slot another strand is filling asks it every few hundred
// yields, so Ctrl-C and the exit end them too.
//
// The states of a call at exit and under Ctrl-C, with the code that decides
// each: docs/ARCHITECTURE.md, "A call at exit and under Ctrl-C".
//
// Process edges: in a process the stop flag is never cleared. A forked child
// starts with a new fork generation (fork_generation.h), which the pool, the
// CPU count and the locks that a parent's thread may have held at the fork
// read to start afresh (PerForkGeneration), and with the stop flag clear.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "engine/parallel/work_call.h"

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

// Thrown where a signal handler raised during the call, or the call it was
// made inside was interrupted or abandoned. For the call whose handler
// raised, the module raises the handler's own exception instead (it is set
// on the calling thread); a call made inside another raises this text.
class WorkInterrupted : public std::runtime_error {
 public:
  WorkInterrupted() : std::runtime_error("work interrupted: the call it was made inside was interrupted") {}
};

enum class StopReason { NONE, FAILED, EXITING, INTERRUPTED, CANCELLED };

namespace detail {
inline std::atomic<bool> work_stop_flag{false};
}  // namespace detail

// Read at every boundary of long loops: one relaxed load, since a stop only
// has to be seen soon, not at once.
inline bool work_stopped() noexcept { return detail::work_stop_flag.load(std::memory_order_relaxed); }

// Stops all work but the calls made on the calling thread (the one that runs
// the exit handlers) and short work (AtExit::SERVE), which are served to
// their end: the exit begins.
void stop_all_work() noexcept;
// Whether the process is exiting for the work of this slot: the flag is
// set, and the slot's call was not made on the exit thread.
bool exiting_for(const CallSlot& slot) noexcept;

// What a call does once the exit has begun (the table "A call at exit and
// under Ctrl-C" in docs/ARCHITECTURE.md has one row per answer).
enum class ExitFate {
  RUNS,     // the exit has not begun for its work: as at any other time
  SERVED,   // short work started since: answers (the module keeps the interpreter lock for it)
  REFUSED,  // long work started since: raises WorkStopped ("work stopped")
  LEFT,     // never returns to its caller: its thread is left as Python leaves its daemon threads
};

// The exit rule, asked wherever a call starts, ends, or has its thread handed
// back by the caller's code it ran, of the call the current slot names:
//   the exit thread's calls, and the calls made inside them on any thread, RUN;
//   a call in flight when the exit began is LEFT once its work ends (long work stopped, short work done);
//   a call started since is SERVED if short, else LEFT on a thread alive when the exit began, else REFUSED.
// in_flight: the call began before the exit (its thread was alive then);
// alive_at_exit: the thread whose work it is was alive when the exit began,
// which the caller knows (the module, from Python's threads).
ExitFate exit_fate(AtExit kind, bool in_flight, bool alive_at_exit) noexcept;

// Whether the work of this slot is stopped: exiting for it, and the call
// (or the thread's work of no call, NO_CALL_AT_EXIT) is stopped at exit.
bool stopped_for(const CallSlot& slot) noexcept;

// The one question: why the work of this thread should stop, in the order
// above. Throws WorkStopped or WorkInterrupted for those two reasons;
// returns NONE, FAILED or CANCELLED for the loop to act on. Polls for
// signals when this thread made a call that polls.
StopReason stop_check(const std::atomic<bool>* failed = nullptr, const std::atomic<bool>* cancel = nullptr);

// stop_check for loops with neither a hand-out to fail nor a cancel flag.
// Work of no call asks only whether the process is exiting
// (NO_CALL_AT_EXIT).
inline void stop_point() {
  const CallSlot& slot = detail::call_slot;
  if (!work_stopped() && slot.call == nullptr) return;  // the common case: two loads
  stop_check();
}

// How long a wait for another thread's work lasts before it asks the stop
// question again: as often as the boundaries of work poll for signals.
inline constexpr std::chrono::milliseconds WAIT_SLICE = WorkCall::POLL_INTERVAL;

// The stop question of a wait for what another call or the kernel does (a
// strategy in use, a file): as stop_point, but the exit ends the wait of
// short work too, which is served at exit, not what it waits for, which may
// never come. Throws WorkStopped or WorkInterrupted.
void wait_point();

// Whose work a wait is for (wait_in_slices).
enum class WaitFor {
  // The strands of this thread's own call: they read its frames, so the
  // wait never ends before they have. On the thread that polls for the call
  // the pending signal handlers run between slices (a handler that raised
  // marks the call interrupted, and its strands stop at their next
  // boundary). A lock the call keeps stays kept, but for the slices during
  // which a strand of the call itself waits for another call.
  OWN_STRANDS,
  // Another call's work (a lock held across it): before each slice,
  // wait_point, and once the exit has begun WorkStopped on every thread,
  // the exit thread's included (what it waits for may be held by a call the
  // exit left); a lock the call keeps is let go for every slice.
  ANOTHER_CALL,
  // The exit hook's wait for the calls in flight, which it has told to stop:
  // nothing to ask, and no call of its own.
  CALLS_IN_FLIGHT,
};

namespace detail {

// The lock that `call` keeps, when a slice of this wait lets it go.
inline KeptLock* kept_lock_to_let_go(const WorkCall* call, WaitFor whom) {
  if (call == nullptr || call->kept_lock() == nullptr) return nullptr;
  const bool wanted =
      whom == WaitFor::ANOTHER_CALL || (whom == WaitFor::OWN_STRANDS && call->waits_for_another_call());
  return wanted ? call->kept_lock() : nullptr;
}

// A kept lock let go for one slice, with the wait's mutex held; taken back
// at the end of the scope with that mutex let go meanwhile, so that no
// thread ever waits for the kept lock while it holds the mutex.
class KeptLockLetGo {
 public:
  KeptLockLetGo(std::unique_lock<std::mutex>& lock, KeptLock* kept) : lock_(lock) {
    if (kept != nullptr && kept->let_go()) kept_ = kept;
  }
  ~KeptLockLetGo() {
    if (kept_ == nullptr) return;
    const bool held = lock_.owns_lock();
    if (held) lock_.unlock();
    kept_->take_back();
    if (held) lock_.lock();
  }
  KeptLockLetGo(const KeptLockLetGo&) = delete;
  KeptLockLetGo& operator=(const KeptLockLetGo&) = delete;

 private:
  std::unique_lock<std::mutex>& lock_;
  KeptLock* kept_ = nullptr;
};

// Before a slice of a wait for another call: the exit, on every thread,
// then wait_point.
void another_call_question();

// After a slice of a wait for this thread's own strands that ended with
// nothing ready: polls on the thread that polls for the call.
bool own_strands_poll();

}  // namespace detail

// The one way a thread waits for another thread: on `cv` under `lock` until
// ready(), in slices of WAIT_SLICE, asking between them the question that
// `whom` names with `lock` let go and a kept lock held (the question may run
// signal handlers). Returns with `lock` held and ready() true; for
// OWN_STRANDS, whether the call was interrupted meanwhile. For ANOTHER_CALL
// the question may throw: the wait then ends with `lock` let go.
template <class Ready>
bool wait_in_slices(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready, WaitFor whom) {
  WorkCall* call = detail::call_slot.call;
  const WorkCall::WaitingForAnotherCall counted(whom == WaitFor::ANOTHER_CALL ? call : nullptr);
  bool interrupted = false;
  while (!ready()) {
    if (whom == WaitFor::ANOTHER_CALL) {
      lock.unlock();
      detail::another_call_question();
      lock.lock();
      if (ready()) break;
    }
    bool woke_ready;
    {
      const detail::KeptLockLetGo let_go(lock, detail::kept_lock_to_let_go(call, whom));
      woke_ready = cv.wait_for(lock, WAIT_SLICE, ready);
    }
    if (woke_ready || whom != WaitFor::OWN_STRANDS || interrupted) continue;
    lock.unlock();
    interrupted = detail::own_strands_poll();
    lock.lock();
  }
  if (whom == WaitFor::OWN_STRANDS && !interrupted) interrupted = call != nullptr && call->interrupted();
  return interrupted;
}

}  // namespace tamrel
