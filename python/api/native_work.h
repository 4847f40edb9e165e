// Engine work run without the interpreter lock, counted, so that the module
// can stop it and wait for it before the interpreter finalizes.
//
// In an exiting interpreter, a thread that takes the lock again is ended on
// the spot, from inside the destructor that takes it (and with it the
// process). So every binding that releases the lock does it through
// WithoutLock: the call counts from before the lock is released until
// after it is taken back. The module's exit hook (run by atexit, before
// finalization) stops all work (work_stop.h) and, without the lock, waits
// until no call counts: each has taken the lock back by then, while that is
// still safe, and none is left to take it later. Once the hook has run, a
// call that would release the lock raises RuntimeError ("work stopped: the
// process is exiting") instead of starting.
#pragma once

#include <pybind11/pybind11.h>

namespace tamrel::py_api {

namespace py = pybind11;

// Counts one call for its scope; refuses (WorkStopped) once work is stopped.
class CountedCall {
 public:
  CountedCall();
  ~CountedCall();
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;
};

// The interpreter lock released for a scope of counted engine work. Members
// are built in order and destroyed in reverse: counted first, the lock
// taken back before the count drops.
class WithoutLock {
 public:
  WithoutLock() = default;

 private:
  CountedCall counted_;
  py::gil_scoped_release release_;
};

// Runs build() with the lock released and returns what it returns, made in
// place (so also a strategy that cannot be moved). For work that touches no
// Python object and may block: reading weights or database files (a slow
// disk, a pipe whose writer has not written yet) while a strategy or a
// network is built. Check the arguments before, with the lock held.
template <class Build>
auto without_lock(Build&& build) -> decltype(build()) {
  WithoutLock release;
  return build();
}

// Registers the exit hook with atexit (once per module definition).
void register_exit_hook();

}  // namespace tamrel::py_api
