// Engine work run for a Python call: counted while it runs without the
// interpreter lock, so that the module can stop it and wait for it before
// the interpreter finalizes; and, on the main thread, watching for signals.
//
// In an exiting interpreter, a thread that takes the lock again is ended on
// the spot, from inside the call that takes it (and with it the process). So
// every binding that releases the lock does it through WithoutLock (a
// source test holds every other release out): the call counts from before
// the lock is released until after it is taken back. The module's exit hook
// (run by atexit, before finalization) stops all work (work_stop.h) and,
// without the lock, waits until no call counts: each has taken the lock
// back by then, while that is still safe, and none is left to take it
// later. Once the hook has run, a call that would release the lock on any
// thread but the one running the exit handlers raises RuntimeError ("work
// stopped: the process is exiting") instead of starting; calls on that
// thread (exit handlers registered before the module was imported run after
// its hook) are served.
//
// Signals: Python runs signal handlers on the main thread only, between
// bytecodes, so a long native call would see Ctrl-C only when it returned.
// A call made on the main thread therefore polls at its work boundaries
// (WorkCall::POLL_INTERVAL): it takes the lock, runs the pending handlers,
// and releases it again. A handler that raises leaves its exception set on
// the thread; the work stops at its next boundary (WorkInterrupted) and the
// call raises that exception. A handler that does not raise lets the work
// go on. HeldLockCall does the same for the one call that keeps the lock
// for its whole run (td_train).
//
// Forks: a child starts with no call in flight but the forking thread's own,
// and with a fresh mutex and condition variable (an after-fork handler).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#include "engine/parallel/work_stop.h"

namespace tamrel::py_api {

namespace py = pybind11;

// Counts one call for its scope; refuses (WorkStopped) once work is stopped,
// except on the thread that runs the exit handlers.
class CountedCall {
 public:
  CountedCall();
  ~CountedCall();
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;
};

// The pending signal handlers, run from a thread that has released the
// lock: takes it back for the check and releases it again.
class ReleasedLockPoll : public SignalPoll {
 public:
  bool raised() override;
  PyThreadState* tstate = nullptr;  // the calling thread's, while released
};

// The pending signal handlers, run from a thread that holds the lock.
class HeldLockPoll : public SignalPoll {
 public:
  bool raised() override { return PyErr_CheckSignals() != 0; }
};

// Whether Python runs signal handlers on this thread (the main thread of
// the main interpreter); asked with the lock held.
bool handles_signals();

// One binding's WorkCall with its signal poll: the poll is used only when
// the call is made on the main thread. Built and destroyed with the lock
// held; raise_if_interrupted is the end of the call, with the lock held.
template <class Poll>
struct PolledCall {
  PolledCall() : call(handles_signals() ? &poll : nullptr), scope(call), uncaught(std::uncaught_exceptions()) {}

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
class WithoutLock {
 public:
  WithoutLock();
  ~WithoutLock() noexcept(false);
  WithoutLock(const WithoutLock&) = delete;
  WithoutLock& operator=(const WithoutLock&) = delete;

 private:
  CountedCall counted_;
  PolledCall<ReleasedLockPoll> polled_;
};

// The same for engine work that keeps the interpreter lock (td_train):
// not counted (nothing can finalize while the lock is held), polling on the
// main thread, served at exit on the exit thread like any call.
class HeldLockCall {
 public:
  HeldLockCall() = default;
  ~HeldLockCall() noexcept(false) { polled_.raise_if_interrupted(); }
  HeldLockCall(const HeldLockCall&) = delete;
  HeldLockCall& operator=(const HeldLockCall&) = delete;

 private:
  PolledCall<HeldLockPoll> polled_;
};

// Runs build() with the lock released and returns what it returns, made in
// place (so also a strategy that cannot be moved). For work that touches no
// Python object and may block: reading weights or database files (a slow
// disk, a pipe whose writer has not written yet) while a strategy or a
// network is built, and the file work of a save, whose bytes are made
// before, with the lock held, so that no other thread changes the object
// half-way. Check the arguments before, with the lock held.
template <class Build>
auto without_lock(Build&& build) -> decltype(build()) {
  WithoutLock release;
  return build();
}

// Registers the exit hook with atexit and the after-fork handler (once per
// module definition).
void register_exit_hook();

// Translates WorkInterrupted: the handler's exception is already set on the
// calling thread, and stays.
void translate_work_interrupted(std::exception_ptr p);

}  // namespace tamrel::py_api
