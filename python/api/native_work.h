// Engine work run for a Python call: counted while it runs without the
// interpreter lock, so that the module can stop it and wait for it before
// the interpreter finalizes; on the main thread, watching for signals; the
// caller's own code that a call (or an argument's conversion) runs, outside
// it and never unwound at exit (run_caller_code); and NumPy's array
// interface, loaded before the exit begins (numpy_interface).
//
// In an exiting interpreter, a thread that takes the lock again is ended on
// the spot, from inside the call that takes it (and with it the process). So
// every binding that releases the lock does it through WithoutLock (a
// source test holds every other release out): the call counts from before
// the lock is released until after it is taken back. The module's exit hook
// (run by atexit, before finalization) stops all work (work_stop.h) and,
// without the lock, waits until every counted call has ended its work or
// waits on the caller's own code (CallerCode). What a call does then, and a
// call made since, is the exit rule (exit_fate, work_stop.h), which every
// site here asks: where a call starts (CountedCall, HeldLockCall), where it
// ends (WithoutLock, HeldLockCall), where it lets a kept lock go
// (KeptInterpreterLock) and where the caller's code it ran hands the thread
// back (CallerCode). A call in flight when the exit began never returns into
// Python: one that did would run the thread's own code while the
// interpreter finalizes, which stops it wherever it is, and Python aborts
// when that is inside a buffered stream's lock ("Fatal Python error:
// _enter_buffered_busy").
//
// Signals: Python runs signal handlers on the main thread only, between
// bytecodes, so a long native call would see Ctrl-C only when it returned.
// A call made on the main thread therefore polls at its work boundaries
// (WorkCall::POLL_INTERVAL): it runs the pending handlers outside the call
// (CallerCode), taking the lock for them if it released it. A handler that
// raises leaves its exception set on the thread; the work stops at its next
// boundary (WorkInterrupted) and the call raises that exception. Bindings
// that keep the lock around long work poll the same way (HeldLockCall).
//
// What each state of a call answers at exit and under Ctrl-C, and which code
// decides it: the table "A call at exit and under Ctrl-C" in
// docs/ARCHITECTURE.md.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"

namespace tamrel::py_api {

namespace py = pybind11;

// What a binding runs: long work (searches, rollouts, games, training,
// batches), which the exit stops at its next boundary, or short work (loads,
// saves, constructors and factories, a one-ply evaluation, a rollout
// strategy's setters), which it lets end. Either way a wait for what another
// call or the kernel does (a strategy in use, a pipe) stops at exit
// (wait_point), since what it waits for may never come. What the call does
// then is the exit rule's (exit_fate): started after the exit began, short
// work is served, keeping the lock.
enum class Work { LONG, SHORT };

inline AtExit at_exit_of(Work work) { return work == Work::SHORT ? AtExit::SERVE : AtExit::STOP; }

// The exit rule (exit_fate, work_stop.h) for the call the current slot
// names, in flight or started now, whose thread read from Python's: every
// site of the module asks it. With the lock held.
ExitFate fate_at_exit(AtExit kind, bool in_flight);

// Counts one call for its scope, as the exit rule says of a call started
// now (exit_fate): counted where it RUNS; SERVED, it is left uncounted
// (counted() false: its binding keeps the lock); REFUSED, it throws
// WorkStopped; LEFT, its thread lets the lock go and never comes back.
class CountedCall {
 public:
  CountedCall(const WorkCall& call, Work work);
  ~CountedCall();
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;

  bool counted() const { return call_ != nullptr; }
  // Ends the count of a counted call, with the lock taken back, and answers
  // whether the call returns into Python (false: LEFT, in flight when the
  // exit began), in one step with respect to the exit hook.
  bool end(AtExit kind);

 private:
  const WorkCall* call_ = nullptr;
};

// The pending signal handlers, run from a thread that has released the
// lock: takes it back for the check and releases it again. With no thread
// state (short work that kept the lock) it runs them as they are.
class ReleasedLockPoll : public SignalPoll {
 public:
  bool raised() override;
  PyThreadState* tstate = nullptr;  // the calling thread's, while released
};

// The pending signal handlers, run from a thread that holds the lock.
class HeldLockPoll : public SignalPoll {
 public:
  bool raised() override;
};

// Whether Python runs signal handlers on this thread (the main thread of
// the main interpreter); asked with the lock held.
bool handles_signals();

// The interpreter lock that a binding keeps around its work (HeldLockCall),
// let go for the slices of a wait for another call (KeptLock): counted
// meanwhile, as released work is, so that the exit hook waits for the thread
// to take it back. Once the exit has begun for the call it stays kept:
// nothing would wait for the thread then.
class KeptInterpreterLock : public KeptLock {
 public:
  bool let_go() noexcept override;
  void take_back() noexcept override;

 private:
  const std::uintptr_t keeper_ = this_thread_key();
  PyThreadState* tstate_ = nullptr;
  const WorkCall* counted_ = nullptr;
};

// Where a thread LEFT at exit (exit_fate), or that the interpreter ended at
// exit, stays until the process ends, as Python leaves its daemon threads:
// it keeps its frames, which the call's other threads may still read.
[[noreturn]] void wait_for_exit();
// The same from a thread that holds the lock: it lets the lock go first.
[[noreturn]] void release_lock_and_wait_for_exit();

// One binding's WorkCall with its signal poll: the poll is used only when
// the call is made on the main thread. Built and destroyed with the lock
// held; raise_if_interrupted is the end of the call, with the lock held.
template <class Poll>
struct PolledCall {
  PolledCall(AtExit at_exit, KeptLock* kept)
      : call(handles_signals() ? &poll : nullptr, at_exit, kept),
        scope(call),
        uncaught(std::uncaught_exceptions()) {}

  // A handler raised: its exception is the call's, also when the work had
  // already finished, unless another one is already on its way out (the
  // work's own error came first).
  void raise_if_interrupted() const {
    if (call.interrupted() && std::uncaught_exceptions() == uncaught && PyErr_Occurred())
      throw py::error_already_set();
  }

  Poll poll;
  WorkCall call;
  CallScope scope;
  const int uncaught;
};

// The interpreter lock released for a scope of counted engine work, which
// is one WorkCall. At the end of the scope the lock is taken back, and a
// call that a signal handler interrupted raises the handler's exception.
// Short work after the exit hook keeps the lock (CountedCall). No default:
// the kind decides what the exit does to the call.
class WithoutLock {
 public:
  explicit WithoutLock(Work work);
  ~WithoutLock() noexcept(false);
  WithoutLock(const WithoutLock&) = delete;
  WithoutLock& operator=(const WithoutLock&) = delete;

 private:
  PolledCall<ReleasedLockPoll> polled_;
  CountedCall counted_;
};

// The same for engine work that keeps the interpreter lock around work that
// can be long (td_train, a search through Strategy.evaluate_board, a
// factory's dice table): not counted (nothing can finalize while the lock
// is held), polling on the main thread. The exit rule at its start (a call
// REFUSED throws WorkStopped, one LEFT never comes back) and at its end (in
// flight when the exit began, which it can be only if it let the lock go,
// it never returns). A wait for another call (its own, or one of its
// strands') lets the lock go for its slices (KeptInterpreterLock): the
// other call may need it to end. No default: a forgotten kind must not
// compile.
class HeldLockCall {
 public:
  explicit HeldLockCall(Work work) : polled_(at_exit_of(work), &kept_), started_(fate_at_exit(at_exit_of(work), false)) {
    if (started_ == ExitFate::LEFT) release_lock_and_wait_for_exit();
    if (started_ == ExitFate::REFUSED) throw WorkStopped();
  }
  ~HeldLockCall() noexcept(false) {
    if (started_ == ExitFate::RUNS && fate_at_exit(polled_.call.at_exit(), true) == ExitFate::LEFT)
      release_lock_and_wait_for_exit();
    polled_.raise_if_interrupted();
  }
  HeldLockCall(const HeldLockCall&) = delete;
  HeldLockCall& operator=(const HeldLockCall&) = delete;

 private:
  KeptInterpreterLock kept_;  // before the call that points to it
  PolledCall<HeldLockPoll> polled_;
  const ExitFate started_;  // after polled_: asked in this call's scope
};

// Runs build() with the lock released as short work (served at exit: after
// the exit hook it runs with the lock held) and returns what it returns,
// made in place (so also a strategy that cannot be moved). For short work
// that touches no Python object and may block: reading weights or database
// files (a slow disk, a pipe whose writer has not written yet) while a
// strategy or a network is built, and the file work of a save, whose bytes
// are made before, with the lock held, so that no other thread changes the
// object half-way. Check the arguments before, with the lock held.
template <class Build>
auto short_work_without_lock(Build&& build) -> decltype(build()) {
  WithoutLock release(Work::SHORT);
  return build();
}

// What a process forked inside the caller's code does when the code returns
// or raises into the module. A progress callable or a signal handler runs
// while the call's work runs on other threads, which the child does not
// have: the child ENDS there (end_forked_child). A conversion's step runs
// on the thread that converts, before any work is handed out: the child
// GOES_ON with what it converts.
enum class ForkedChild { ENDS, GOES_ON };

// The caller's own Python code, run from inside a call (a progress callable,
// the signal handlers a poll runs) or by an argument's conversion (an
// element's __index__, a sequence's __getitem__), for a scope entered and
// left with the lock held; run it through run_caller_code. It runs outside
// the call (OutsideCall, work_call.h): its module calls are the call's
// children (they stop when it is interrupted or stopped, never polling it)
// and see the data published now. Meanwhile the call waits on that code,
// which may wait for ever, so the exit hook does not wait for the call; and
// once the exit has begun the code never hands the thread back to a call in
// flight (exit_fate: LEFT), which the hook then never waits for. A process
// forked inside the code does as `forked` says.
class CallerCode {
 public:
  explicit CallerCode(ForkedChild forked);
  ~CallerCode();
  CallerCode(const CallerCode&) = delete;
  CallerCode& operator=(const CallerCode&) = delete;

 private:
  const std::uint64_t generation_;
  const ForkedChild forked_;
  OutsideCall outside_;
};

// Runs `run`, one step that runs the caller's own Python code, outside the
// call (CallerCode), and returns what it returns. The interpreter, once it
// finalizes, ends a thread that takes the lock back in that code (after a
// sleep, a wait, a slice of its time) by unwinding it. The unwind stops
// here: the thread waits for the process to end, as Python leaves its
// daemon threads, instead of running the destructors of the module's
// frames (the call's guards, a converted item, an iterator, an array),
// which would release Python objects without the lock while the main
// thread finalizes. So `run` keeps no object whose destructor touches
// Python while that code runs: one call of Python's C API, or a binding
// library caster's load (which keeps none). Every step of the module that
// runs the caller's code goes through here (the table "A call at exit and
// under Ctrl-C" in docs/ARCHITECTURE.md); a conversion's step is the
// default kind.
template <class Run>
TAMREL_PASSES_THREAD_END decltype(auto) run_caller_code(Run&& run, ForkedChild forked = ForkedChild::GOES_ON) {
  const CallerCode outside(forked);
#if defined(__GLIBCXX__)
  try {
    return run();
  } catch (abi::__forced_unwind&) {
    wait_for_exit();
  }
#else
  return run();
#endif
}

// NumPy's array interface, which the binding library loads once, on the
// first use of an array (not at import), waiting for that load with the
// lock let go: a thread that the interpreter ends in that wait, as it
// finalizes, aborts the process. So a load is counted as released work is:
// the exit hook waits for it, and the call, in flight, is then LEFT. No
// call starts a load once the exit has begun but on the exit thread (whose
// exit handlers run before the interpreter finalizes): the exit hook loads
// it there before it stops work, where the program has imported NumPy (its
// import complete), and a call on another thread that would still have to
// load it then raises RuntimeError, keeping the lock. Asked, with the lock
// held, before a binding's first use of an array (BoardBatch, the trainers'
// float blocks, an array result).
void numpy_interface();

// Registers the exit hook with atexit and the after-fork handler (once per
// module definition).
void register_exit_hook();

// Translates WorkInterrupted: the handler's exception is already set on the
// calling thread, and stays.
void translate_work_interrupted(std::exception_ptr p);

}  // namespace tamrel::py_api
