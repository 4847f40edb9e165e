// The bridge from a Python progress callable to the engine's progress
// callback, and the run of an engine rollout without the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "engine/parallel/work_stop.h"
#include "engine/rollout/rollout_strategy.h"
#include "python/api/native_work.h"

namespace tamrel::py_api {

namespace py = pybind11;

// Thrown into the engine when the Python callable failed: it unwinds the
// rollout, and the binding then raises the callable's own exception.
struct ProgressFailed : std::exception {
  const char* what() const noexcept override { return "progress callback failed"; }
};

// Turns a Python callable into the engine's progress callback. Its state is
// read and written only with the interpreter lock held, so once the callable
// has raised it is never called again, whichever thread reports next. The
// callable runs outside the call that reports (CallerCode).
class ProgressBridge {
 public:
  explicit ProgressBridge(py::object fn) : state_(std::make_shared<State>(std::move(fn))) {}

  RolloutStrategy::ProgressFn callback() const {
    std::shared_ptr<State> state = state_;
    return [state](int done, int total) { state->report(done, total); };
  }

  // With the lock held, after the engine returned or threw.
  void rethrow_if_failed() const {
    if (state_->error) std::rethrow_exception(state_->error);
  }

 private:
  struct State {
    explicit State(py::object f) : fn(std::move(f)) {}
    // The last owner may be released on any thread. Once the interpreter
    // is finalizing, its objects can only be left behind. (_Py_IsFinalizing
    // is private; its public form, from Python 3.13, is Py_IsFinalizing.)
    ~State() {
      if (_Py_IsFinalizing()) {
        fn.release();
        new std::exception_ptr(std::move(error));
        return;
      }
      py::gil_scoped_acquire gil;
      fn = py::object();
      error = nullptr;
    }

    TAMREL_PASSES_THREAD_END void report(int done, int total) {
      // 1. A report is a boundary: work stopped (the process exiting, a
      // signal) ends here, and a call served at exit goes on.
      stop_check();
      // 2. The lock. In an exiting interpreter, taking it ends the thread:
      // an unwind that must not run through the call's work (step 4).
      PyGILState_STATE gil;
#if defined(__GLIBCXX__)
      try {
        gil = PyGILState_Ensure();
      } catch (abi::__forced_unwind&) {
        wait_for_exit();
      }
#else
      gil = PyGILState_Ensure();
#endif
      // 3. The callable, outside the call (run_caller_code, which keeps a
      // thread ended there from unwinding: step 4); its error is kept for
      // the caller and ends the call.
      try {
        if (!error) call_outside(done, total);
      } catch (...) {
        // The first error is the call's: a later one may be only what the
        // call's abandonment made of a call made in another callable.
        if (!error) error = std::current_exception();
      }
      // (A callable of a call in flight that returns or raises once the
      // exit has begun never gets here: its thread stays in the caller's
      // code, CallerCode.)
      const bool failed = error != nullptr;
      PyGILState_Release(gil);
      if (failed) throw ProgressFailed();
      // 4. The interpreter ends a thread that takes the lock while it
      // finalizes (the callable took it back after a wait, or this thread
      // after the callable's last report). Unwinding would free frames that
      // the call's other threads still read, and run destructors that take
      // the lock again: the thread waits for the process to end instead.
    }

    // With the lock held. A callable that raised ends the call: the calls
    // made inside the call (from its other threads' callables too) stop
    // now, instead of running to their end while the call waits for their
    // threads.
    void call_outside(int done, int total) {
      PyObject* result =
          run_caller_code([&] { return PyObject_CallFunction(fn.ptr(), "ii", done, total); }, ForkedChild::ENDS);
      if (result == nullptr) {
        if (WorkCall* call = current_call()) call->abandon();
        throw py::error_already_set();
      }
      Py_DECREF(result);
    }

    py::object fn;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
};

// Runs a rollout without the lock as long work (refused or stopped at exit).
// Which error the call raises: a signal handler's exception (set on this
// thread when it interrupted the call) wins, since the callable's own error
// may be only what the interruption made of a call it made; then the
// callable's own exception, over whatever the engine threw because of it
// (or over a cancellation); then the engine's.
template <class F>
auto long_work_without_lock(const ProgressBridge* bridge, F&& run) {
  try {
    WithoutLock release(Work::LONG);
    return run();
  } catch (...) {
    if (PyErr_Occurred()) throw py::error_already_set();
    if (bridge) bridge->rethrow_if_failed();
    throw;
  }
}

// The engine callback of an optional callable: empty for None.
inline RolloutStrategy::ProgressFn progress_callback(const py::object& progress,
                                                     std::unique_ptr<ProgressBridge>& bridge) {
  if (progress.is_none()) return {};
  bridge = std::make_unique<ProgressBridge>(progress);
  return bridge->callback();
}

}  // namespace tamrel::py_api
