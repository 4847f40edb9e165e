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
// has raised it is never called again, whichever thread reports next.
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
    // is finalizing, its objects can only be left behind.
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
      // Once the process is exiting, the work is being abandoned and the
      // callable is not called again.
      if (work_stopped()) return;
      bool failed;
      {
        py::gil_scoped_acquire gil;
        if (!error) {
          try {
            fn(done, total);
#if defined(__GLIBCXX__)
          } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended: never swallowed
#endif
          } catch (...) {
            error = std::current_exception();
          }
        }
        failed = error != nullptr;
      }
      if (failed) throw ProgressFailed();
    }

    py::object fn;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
};

// Runs a rollout without the lock; the callable's own exception wins over
// whatever the engine threw because of it (or over a cancellation).
template <class F>
auto without_lock(const ProgressBridge* bridge, F&& run) {
  try {
    WithoutLock release;
    return run();
  } catch (...) {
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
