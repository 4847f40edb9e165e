// The module's exit hook, the count of calls running without the
// interpreter lock, and the calls' signal polls (native_work.h).
#include <pybind11/pybind11.h>

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

#include "engine/parallel/work_stop.h"
#include "python/api/native_work.h"

namespace tamrel::py_api {

namespace {

// Never destroyed: a thread may still pass through them while the process
// runs its static destructors.
struct Calls {
  std::mutex mutex;
  std::condition_variable idle;
  long running = 0;
};

Calls& calls() {
  static Calls* c = new Calls();
  return *c;
}

// The counted calls this thread is inside (nested through callbacks).
thread_local long calls_on_this_thread = 0;

// In a forked child only the forking thread exists: the threads that were
// inside calls, and any that held the mutex or waited on the condition
// variable, are gone. The child starts with the forking thread's own calls
// and a fresh mutex and condition variable (the old ones are never
// destroyed: their state is the parent's).
void calls_after_fork_in_child() {
  Calls& c = calls();
  new (&c.mutex) std::mutex();
  new (&c.idle) std::condition_variable();
  c.running = calls_on_this_thread;
}

// Stops all work, then waits, without the lock, until every counted call
// has returned to Python. The flag is set under the count's mutex, so a
// call either counts before it (and is waited for) or sees it and refuses.
// Calls of this thread, the one that runs the exit handlers, are served.
void stop_native_work() {
  Calls& c = calls();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    stop_all_work();
  }
  py::gil_scoped_release release;  // the waiting is the one release outside WithoutLock
  std::unique_lock<std::mutex> lock(c.mutex);
  c.idle.wait(lock, [&c] { return c.running == 0; });
}

}  // namespace

bool handles_signals() { return _PyOS_IsMainThread() != 0; }

CountedCall::CountedCall() {
  Calls& c = calls();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (stopped_for(current_slot())) throw WorkStopped();
  ++c.running;
  ++calls_on_this_thread;
}

CountedCall::~CountedCall() {
  Calls& c = calls();
  std::lock_guard<std::mutex> lock(c.mutex);
  --calls_on_this_thread;
  if (--c.running == 0) c.idle.notify_all();
}

bool ReleasedLockPoll::raised() {
  PyEval_RestoreThread(tstate);
  const bool raised = PyErr_CheckSignals() != 0;
  tstate = PyEval_SaveThread();
  return raised;
}

WithoutLock::WithoutLock() { polled_.poll.tstate = PyEval_SaveThread(); }

WithoutLock::~WithoutLock() noexcept(false) {
  PyEval_RestoreThread(polled_.poll.tstate);
  polled_.raise_if_interrupted();
}

void translate_work_interrupted(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const WorkInterrupted& e) {
    if (!PyErr_Occurred()) py::set_error(PyExc_RuntimeError, e.what());
  }
}

void register_exit_hook() {
  static const int fork_handler = pthread_atfork(nullptr, nullptr, &calls_after_fork_in_child);
  (void)fork_handler;
  py::module_::import("atexit").attr("register")(py::cpp_function(&stop_native_work, py::name("_stop_native_work")));
}

}  // namespace tamrel::py_api
