// Why long work stops before its end, and the one place that asks.
//
// Work belongs to a call (WorkCall): the module makes one for every call that
// runs engine work, and every thread that works for it carries it (a
// CallScope: the calling thread, pool strands, the threads of game series
// and batch analysis). At its boundaries (pool strands and parallel_for
// indices, rollout chunks and serial trials, the internal nodes of searches,
// games, batch items, benchmark problems, training games and sample groups,
// the slices of a wait on a file or on a strategy in use, a wait for a
// claimed slot) long work asks stop_check, which answers in this order:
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
// Calls nest: a call made from the caller's code that another call runs (a
// progress callable, a signal handler run by the poll: OutsideCall) is that
// call's child. It reads its parent's interruption (or abandonment: a
// callable of the parent raised) at its own boundaries and never polls for
// it, and it keeps its parent's origin for the exit rule, so stopping the
// parent stops it too.
//
// A call also keeps shares of data its threads read (pin), so that a block
// replaced while the call runs (a bearoff database loaded again) stays whole
// and alive for it.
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
// starts with a new fork generation (fork_generation), which the pool, the
// CPU count and the locks that a parent's thread may have held at the fork
// read to start afresh (PerForkGeneration), and with the stop flag clear.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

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

// How the thread that made a call runs its pending signal handlers.
class SignalPoll {
 public:
  virtual ~SignalPoll() = default;
  // Runs them on this thread; true when one raised.
  virtual bool raised() = 0;
};

// What the stop question (stop_check, stop_point; stopped_for) answers for a
// call's work, on every thread of the call, once the process is exiting and
// the call was not made on the exit thread (calls made there are served
// whatever their kind): STOP ends it at its next boundary (WorkStopped);
// SERVE lets it go on to its end, answering as at any other time. The module
// serves all its short work (at_exit_of: loads, a database's generation, the
// file work of saves, constructors and factories, a rollout strategy's
// setters, whether they release the interpreter lock or keep it) and stops
// its long work. Either kind's wait for another call or for the kernel stops
// at exit (wait_point): what it waits for may never come. Whether a call
// started after the exit hook runs at all is the module's to say (it refuses
// long work), not this.
enum class AtExit { STOP, SERVE };

// Work of no call (engine work run outside any WorkCall, as C++ callers run
// it) counts at exit as a call of its own thread: stopped there, served on
// the exit thread.
inline constexpr AtExit NO_CALL_AT_EXIT = AtExit::STOP;

// A lock that a call keeps around its work and that another call's threads
// may need in order to go on (the interpreter lock, for a binding that keeps
// it: another call's progress callable takes it). The thread that keeps it
// lets it go for the slices of a wait for another call (wait_in_slices), and
// takes it back before it asks the stop question, as a blocking read
// releases the interpreter lock around the read alone; the work itself
// keeps it.
class KeptLock {
 public:
  virtual ~KeptLock() = default;
  // On any thread of the call: lets the lock go when this thread keeps it
  // and may take it back later; false when it stays kept (another thread,
  // or a process whose exit would not wait for this thread to take it back).
  virtual bool let_go() noexcept = 0;
  // After a let_go that answered true, on the same thread.
  virtual void take_back() noexcept = 0;
};

class WorkCall {
 public:
  // Pending signals are seen this soon at the boundaries of long work; a poll
  // costs a clock read per boundary and a handler check (the interpreter
  // lock, for the module) ten times a second.
  static constexpr std::chrono::milliseconds POLL_INTERVAL{100};

  // poll: null for a call that never polls (every call not made on the main
  // thread). The poll is used only on the thread that makes the call. kept:
  // the lock the call keeps around its work, or null. A call made inside
  // another (from the caller's code it runs, OutsideCall) is its child: it
  // must end before its parent, as the caller's code does.
  explicit WorkCall(SignalPoll* poll = nullptr, AtExit at_exit = AtExit::STOP, KeptLock* kept = nullptr);
  ~WorkCall();
  WorkCall(const WorkCall&) = delete;
  WorkCall& operator=(const WorkCall&) = delete;

  // Whether the work of this call stops as at a signal: a handler raised
  // during this call or a call it was made inside, or one of those was
  // abandoned. Read at boundaries, never polled for the parents.
  bool interrupted() const {
    for (const WorkCall* c = this; c != nullptr; c = c->parent_)
      if (c->interrupted_.load(std::memory_order_relaxed) || c->abandoned_.load(std::memory_order_relaxed))
        return true;
    return false;
  }
  // The call ends with an error raised in the caller's code it ran (a
  // progress callable raised; perhaps a signal handler's exception, raised
  // where the callable ran on the main thread): its remaining work is
  // abandoned, and the calls made inside it stop as if interrupted.
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }
  AtExit at_exit() const { return at_exit_; }
  const WorkCall* parent() const { return parent_; }
  KeptLock* kept_lock() const { return kept_; }

  // Counts, for a scope, a thread of this call waiting for another call
  // (wait_in_slices): the thread that keeps a lock for the call, waiting for
  // its strands, lets it go while one of them waits so, since the other call
  // may need it.
  class WaitingForAnotherCall {
   public:
    explicit WaitingForAnotherCall(WorkCall* call) : call_(call) {
      if (call_ != nullptr) call_->other_waits_.fetch_add(1, std::memory_order_relaxed);
    }
    ~WaitingForAnotherCall() {
      if (call_ != nullptr) call_->other_waits_.fetch_sub(1, std::memory_order_relaxed);
    }
    WaitingForAnotherCall(const WaitingForAnotherCall&) = delete;
    WaitingForAnotherCall& operator=(const WaitingForAnotherCall&) = delete;

   private:
    WorkCall* const call_;
  };
  bool waits_for_another_call() const { return other_waits_.load(std::memory_order_relaxed) > 0; }

  // On the calling thread: polls when due; true once a handler has raised.
  bool poll_if_due();
  // On the calling thread: polls now.
  bool poll_now();

  // The block this call reads of the data named `id` (a number never reused,
  // PublishedData::id): the first thread of the call to ask takes a share
  // with take(source), and every later one, on any thread, gets that block.
  // Found without a lock; a first read adds its pin with one atomic exchange.
  const void* pin(std::uint64_t id, const void* source, std::shared_ptr<const void> (*take)(const void*));

 private:
  struct Pin {
    std::uint64_t id;
    std::shared_ptr<const void> block;
    Pin* next;
  };

  SignalPoll* const poll_;
  const AtExit at_exit_;
  const WorkCall* const parent_;
  KeptLock* const kept_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<int> other_waits_{0};
  std::chrono::steady_clock::time_point next_poll_;  // the calling thread's alone
  std::atomic<Pin*> pins_{nullptr};                  // newest first; only ever prepended
};

// What a thread works for: a call (or none), the thread that made it, and
// whether this thread is that one and polls for it. In the caller's code
// that a call runs (OutsideCall) the thread works for no call and `enclosing`
// names the call it left: a call made there is that call's child. `outside`
// says the thread runs the caller's code of its work (OutsideCall, or a
// callback the engine runs: CallbackScope) rather than the work itself.
struct CallSlot {
  WorkCall* call = nullptr;
  std::uintptr_t origin = 0;  // 0: this thread's own work (this_thread_key)
  bool polls = false;
  const WorkCall* enclosing = nullptr;
  bool outside = false;
};

// This thread, as a CallSlot's origin names it (never 0).
std::uintptr_t this_thread_key() noexcept;

namespace detail {
inline std::atomic<bool> work_stop_flag{false};
inline thread_local CallSlot call_slot;
}  // namespace detail

inline const CallSlot& current_slot() { return detail::call_slot; }
inline WorkCall* current_call() { return detail::call_slot.call; }

// The slot a thread takes on when it works for another thread's call.
inline CallSlot strand_slot_of(const CallSlot& caller) {
  CallSlot s;
  s.call = caller.call;
  s.origin = caller.origin == 0 ? this_thread_key() : caller.origin;
  return s;
}

// Puts a slot on this thread for a scope, and the old one back after it. The
// thread that makes a call uses CallScope(call); a thread working for it
// CallScope(slot) with the caller's strand_slot_of. A thread already working
// for that call (a pool caller running its own strand) keeps its slot. A call
// made from the caller's code inside another call (OutsideCall) keeps that
// call's origin: exiting stops it exactly when it stops the call around it.
class CallScope {
 public:
  explicit CallScope(WorkCall& call);
  explicit CallScope(const CallSlot& strand);
  ~CallScope() { detail::call_slot = saved_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallSlot saved_;
};

// Control passes to the caller's own code (a progress callable, a signal
// handler): for the scope this thread works for no call, keeping the call's
// origin for the exit rule and the call itself as the parent of calls made
// there, and the old slot comes back after it.
class OutsideCall {
 public:
  OutsideCall() : saved_(detail::call_slot) {
    detail::call_slot =
        CallSlot{nullptr, saved_.origin, false, saved_.call != nullptr ? saved_.call : saved_.enclosing, true};
  }
  ~OutsideCall() { detail::call_slot = saved_; }
  OutsideCall(const OutsideCall&) = delete;
  OutsideCall& operator=(const OutsideCall&) = delete;

  // The call this thread left (null where it worked for none).
  WorkCall* call() const { return saved_.call; }

 private:
  CallSlot saved_;
};

// The engine runs caller code it was given (a progress callback) for a
// scope: the slot says so, and a lock that the thread's own work holds
// (CallLock) refuses that code's calls, also for work of no call, which no
// WorkCall tells apart from its callback. The module's caller code runs
// inside this, outside the call (OutsideCall).
class CallbackScope {
 public:
  CallbackScope() : saved_(detail::call_slot.outside) { detail::call_slot.outside = true; }
  ~CallbackScope() { detail::call_slot.outside = saved_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const bool saved_;
};

// Read at every boundary of long loops: one relaxed load, since a stop only
// has to be seen soon, not at once.
inline bool work_stopped() noexcept { return detail::work_stop_flag.load(std::memory_order_relaxed); }

// Stops all work but the calls made on the calling thread (the one that runs
// the exit handlers) and short work (AtExit::SERVE), which are served to
// their end.
void stop_all_work() noexcept;
// Whether the process is exiting for the work of this slot: the flag is
// set, and the slot's call was not made on the exit thread.
bool exiting_for(const CallSlot& slot) noexcept;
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

// The exit has stopped waiting for the calls still in flight (they are in
// the caller's code, perhaps for ever, and never come back into the
// module): from now on a wait for another call stops with WorkStopped on
// every thread, the exit thread included, since what it waits for may be
// held by one of them. A forked child starts without it.
void abandon_waits_at_exit() noexcept;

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
  // wait_point, and whether the exit has left calls behind
  // (abandon_waits_at_exit); a lock the call keeps is let go for every
  // slice.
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

// Before a slice of a wait for another call: wait_point, and the exit's
// abandoned calls.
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

// The generation of this process: 0 in the process that loaded the module,
// one more in each child forked after watch_forks() first ran (and in their
// children). Whatever keeps state a child must make anew calls watch_forks()
// before making it. A child also starts with the stop flag clear: the exit
// that stopped its parent's work is not its own.
std::uint64_t fork_generation() noexcept;
void watch_forks() noexcept;

}  // namespace tamrel
