// The module's exit hook, the count of calls running without the
// interpreter lock, the caller's code run inside them, and the calls' signal
// polls (native_work.h).
#include <pybind11/pybind11.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "engine/parallel/fork_generation.h"
#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"
#include "python/api/native_work.h"

namespace tamrel::py_api {

namespace {

// A counted call: its WorkCall, the thread that made it, and how many of its
// threads are in the caller's code now.
struct Counted {
  const WorkCall* call;
  std::uintptr_t thread;
  int outside;
};

// Never destroyed: a thread may still pass through them while the process
// runs its static destructors.
struct Calls {
  Calls() { running.reserve(64); }  // calls in flight at once: a few

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Counted> running;
  // The exit hook has stopped waiting: calls still running then are left to
  // the end of the process.
  bool hook_done = false;
  // The threads Python knew when the exit began, the exit thread aside:
  // Python leaves them as they are when it finalizes, and so does the module
  // once they call it (left_behind). Threads an exit handler starts later
  // are not among them.
  std::vector<std::uintptr_t> alive_at_exit;

  Counted* find(const WorkCall* call) {
    for (Counted& c : running)
      if (c.call == call) return &c;
    return nullptr;
  }
  // A counted call returned (with the mutex held).
  void forget(const WorkCall* call) {
    if (Counted* k = find(call)) {
      *k = running.back();
      running.pop_back();
    }
    changed.notify_all();
  }
  // The hook's question: every call has returned or waits on the caller's
  // code.
  bool only_caller_code_left() const {
    return std::all_of(running.begin(), running.end(), [](const Counted& c) { return c.outside > 0; });
  }
};

Calls& calls() {
  static Calls* c = new Calls();
  return *c;
}

// In a forked child only the forking thread exists: the threads that were
// inside calls, and any that held the mutex or waited on the condition
// variable, are gone. The child starts with the forking thread's own calls
// (none of its threads in the caller's code), a fresh mutex and condition
// variable (the old ones are never destroyed: their state is the parent's)
// and no exit in progress. Allocates nothing.
void calls_after_fork_in_child() {
  Calls& c = calls();
  new (&c.mutex) std::mutex();
  new (&c.changed) std::condition_variable();
  const std::uintptr_t self = this_thread_key();
  c.running.erase(std::remove_if(c.running.begin(), c.running.end(),
                                 [self](const Counted& k) { return k.thread != self; }),
                  c.running.end());
  for (Counted& k : c.running) k.outside = 0;
  c.hook_done = false;
  c.alive_at_exit.clear();
}

// The threads of threading.enumerate() but this one, with the lock held.
// None if Python cannot tell (their calls are then refused, as those of an
// exit handler's threads are).
std::vector<std::uintptr_t> other_python_threads() {
  std::vector<std::uintptr_t> alive;
  try {
    const std::uintptr_t self = this_thread_key();
    for (py::handle thread : py::module_::import("threading").attr("enumerate")()) {
      const py::object ident = thread.attr("ident");
      if (!ident.is_none() && ident.cast<std::uintptr_t>() != self) alive.push_back(ident.cast<std::uintptr_t>());
    }
  } catch (const py::error_already_set&) {
    alive.clear();
  }
  return alive;
}

// Stops all work, then waits, without the lock, until every counted call has
// returned to Python or waits on the caller's code. The flag is set under the
// count's mutex, so a call either counts before it (and is waited for) or
// sees it and refuses. Calls of this thread, the one that runs the exit
// handlers, are served.
void stop_native_work() {
  Calls& c = calls();
  std::vector<std::uintptr_t> alive = other_python_threads();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.alive_at_exit = std::move(alive);
    stop_all_work();
  }
  py::gil_scoped_release release;  // the waiting is the one release outside WithoutLock
  std::unique_lock<std::mutex> lock(c.mutex);
  wait_in_slices(lock, c.changed, [&c] { return c.only_caller_code_left(); }, WaitFor::CALLS_IN_FLIGHT);
  c.hook_done = true;
  // The calls left are in the caller's code and never come back: a later
  // wait for what one of them holds (an exit handler's call too) stops.
  abandon_waits_at_exit();
}

// Flushes sys.stdout and sys.stderr as the interpreter does before it exits;
// with the lock held.
void flush_python_streams() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
    if (result)
      Py_DECREF(result);
    else
      PyErr_Clear();
  }
}

// A process forked inside the caller's code has come back into the call it
// was forked from: that call's other threads, and the thread that may have
// run the code for it, do not exist here, so it can neither go on nor
// unwind. It ends at once, saying why.
[[noreturn]] void end_forked_child() {
  flush_python_streams();
  static const char kMessage[] =
      "tamrel_core: a process forked inside a progress callable or a signal handler cannot return into the "
      "module's call it was forked from; end it there (os._exit, or an exec)\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(1);
}

// Runs the pending signal handlers (the lock held), outside the call.
bool run_signal_handlers() {
  const CallerCode outside;
  return PyErr_CheckSignals() != 0;
}

}  // namespace

// The main thread of the main interpreter. (_PyOS_IsMainThread is private;
// its public form is PyThread_get_thread_ident() compared with
// threading.main_thread().ident.)
bool handles_signals() { return _PyOS_IsMainThread() != 0; }

CountedCall::CountedCall(const WorkCall& call, Work work) {
  Calls& c = calls();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!exiting_for(current_slot())) {
      c.running.push_back(Counted{&call, this_thread_key(), 0});
      call_ = &call;
      return;
    }
  }
  if (work == Work::SHORT) return;  // run with the lock held, not counted
  if (left_behind()) release_lock_and_wait_for_exit();
  throw WorkStopped();
}

CountedCall::~CountedCall() { forget(); }

void CountedCall::forget() {
  if (!counted()) return;
  Calls& c = calls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.forget(call_);
  call_ = nullptr;
}

CallerCode::CallerCode() : generation_(fork_generation()) {
  if (const WorkCall* call = outside_.call()) {
    Calls& c = calls();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (Counted* k = c.find(call); k && k->outside++ == 0) c.changed.notify_all();
  }
}

CallerCode::~CallerCode() {
  if (fork_generation() != generation_) end_forked_child();
  if (const WorkCall* call = outside_.call()) {
    Calls& c = calls();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (Counted* k = c.find(call)) --k->outside;
  }
}

bool abandoned_at_exit() {
  Calls& c = calls();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.hook_done && exiting_for(current_slot());
}

bool left_at_exit(const WorkCall& call) {
  return call.at_exit() == AtExit::STOP && exiting_for(current_slot());
}

bool left_behind() {
  Calls& c = calls();
  std::lock_guard<std::mutex> lock(c.mutex);
  return std::find(c.alive_at_exit.begin(), c.alive_at_exit.end(), this_thread_key()) != c.alive_at_exit.end();
}

void wait_for_exit() {
  for (;;) ::pause();
}

void release_lock_and_wait_for_exit() {
  PyEval_SaveThread();  // never taken back
  wait_for_exit();
}

bool ReleasedLockPoll::raised() {
  if (tstate == nullptr) return run_signal_handlers();
  PyEval_RestoreThread(tstate);
  const bool raised = run_signal_handlers();
  tstate = PyEval_SaveThread();
  return raised;
}

bool HeldLockPoll::raised() { return run_signal_handlers(); }

// After the hook, short work is not counted and keeps the lock
// (CountedCall).
WithoutLock::WithoutLock(Work work) : polled_(at_exit_of(work), nullptr), counted_(polled_.call, work) {
  if (counted_.counted()) polled_.poll.tstate = PyEval_SaveThread();
}

WithoutLock::~WithoutLock() noexcept(false) {
  if (counted_.counted()) {
    // The hook did not wait for this call: the interpreter may be
    // finalizing, and taking the lock would end the thread in here.
    if (abandoned_at_exit()) wait_for_exit();
    if (left_at_exit(polled_.call)) {
      counted_.forget();  // the hook waits for no call that never returns
      wait_for_exit();
    }
    PyEval_RestoreThread(polled_.poll.tstate);
  }
  polled_.raise_if_interrupted();
}

bool KeptInterpreterLock::let_go() noexcept {
  if (this_thread_key() != keeper_) return false;
  try {
    Calls& c = calls();
    std::lock_guard<std::mutex> lock(c.mutex);
    const CallSlot& slot = current_slot();
    if (exiting_for(slot)) return false;
    c.running.push_back(Counted{slot.call, this_thread_key(), 0});
    counted_ = slot.call;
  } catch (...) {
    return false;  // not counted (no memory): the lock stays kept
  }
  tstate_ = PyEval_SaveThread();
  return true;
}

void KeptInterpreterLock::take_back() noexcept {
  if (abandoned_at_exit()) wait_for_exit();
  PyEval_RestoreThread(tstate_);
  Calls& c = calls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.forget(counted_);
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
