// The call that engine work belongs to, and what each thread carries of it.
//
// Work belongs to a call (WorkCall): the module makes one for every call that
// runs engine work, and every thread that works for it carries it in its
// slot (CallSlot, set for a scope by CallScope: the calling thread, pool
// strands, the threads of game series and batch analysis). Why that work
// stops before its end, and how its threads wait for one another, is
// work_stop.h, built on this.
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
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tamrel {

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
// SERVE lets it go on to its end. The module's short work is SERVE
// (at_exit_of: loads, a database's generation, the file work of saves,
// constructors and factories, a rollout strategy's setters, a one-ply
// evaluation, whether they release the interpreter lock or keep it), its
// long work STOP. Either kind's wait for another call or for the kernel
// stops at exit (wait_point): what it waits for may never come. What the
// call itself does then (return, refuse, never return) is the exit rule's
// (exit_fate, work_stop.h), by this kind among others.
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

}  // namespace tamrel
