// The module's exit hook, the count of calls running without the
// interpreter lock, the caller's code run inside them, and the calls' signal
// polls (native_work.h).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/parallel/fork_generation.h"
#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"
#include "python/api/native_work.h"

namespace tamrel::py_api {

namespace {

// A counted call: its WorkCall, the thread that made it, and how many of its
// threads are in the caller's code now. A load of NumPy's array interface
// (numpy_interface) counts as a call of no WorkCall.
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
  // The id of the newest Python thread state when the exit began: a thread
  // whose state is no newer was alive then (ids are never reused, where
  // thread idents are). Written and read with the interpreter lock held.
  std::uint64_t newest_thread_at_exit = 0;

  Counted* find(const WorkCall* call) {
    for (Counted& c : running)
      if (c.call == call) return &c;
    return nullptr;
  }
  // A counted call returned, or (null) a load ended: loads are counted
  // alike, so any one of them goes (with the mutex held).
  void forget(const WorkCall* call) {
    if (Counted* k = find(call)) {
      *k = running.back();
      running.pop_back();
    }
    changed.notify_all();
  }
  // The hook's question: every call has returned, or a thread of it runs
  // the caller's code (where it may wait for ever, and whence it never
  // comes back once the exit has begun: CallerCode).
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
  c.newest_thread_at_exit = 0;
}

// The newest thread state of the interpreter, with the lock held.
std::uint64_t newest_thread_state() {
  std::uint64_t newest = 0;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); t != nullptr;
       t = PyThreadState_Next(t))
    newest = std::max(newest, t->id);
  return newest;
}

// Whether the thread whose work the current slot is was alive when the exit
// began (the exit rule's "whose thread"), with the lock held. A call made in
// the caller's code of another thread's call is that call's: once the exit
// has begun, only a call in flight then (or the exit thread's, which the
// rule asks first) runs the caller's code. This thread's own work: whether
// its Python thread state is older than the exit.
bool thread_alive_at_exit() {
  const CallSlot& slot = current_slot();
  if (slot.origin != 0 && slot.origin != this_thread_key()) return true;
  const PyThreadState* t = _PyThreadState_UncheckedGet();
  return t != nullptr && t->id <= calls().newest_thread_at_exit;
}

// Whether the binding library has loaded NumPy's array interface for the
// module's calls (numpy_interface). With the lock held.
bool& numpy_interface_loaded() {
  static bool* loaded = new bool(false);  // never destroyed, as Calls
  return *loaded;
}

// Whether NumPy's import has completed: its module is in sys.modules and no
// longer initializing. An import still running belongs to another thread,
// or, in a forked child, to one that does not exist there and never ends
// it (importing NumPy then would wait for ever). With the lock held.
bool numpy_imported() {
  PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
  if (numpy == nullptr || numpy == Py_None) return false;
  const py::object spec = py::getattr(numpy, "__spec__", py::none());
  return spec.is_none() || !py::getattr(spec, "_initializing", py::bool_(false)).is(py::bool_(true));
}

// The exit hook's load of the interface, before the exit begins, where the
// program has imported NumPy (the module never imports it itself); a load
// a call has under way is waited for by the hook as a call is. A load that
// fails, or NumPy still being imported, leaves the calls to refuse.
void load_numpy_interface_before_the_exit() {
  try {
    if (numpy_imported()) numpy_interface();
  } catch (const std::exception&) {  // the loader's errors: Python's, and its casts'
    PyErr_Clear();
  }
}

// Stops all work, then waits, without the lock, until every counted call has
// ended its work (and will never return into Python: exit_fate) or has a
// thread in the caller's code. The flag is set under the count's mutex, so a
// call either counts before it (in flight: waited for) or sees it and
// follows the exit rule. Calls of this thread, the one that runs the exit
// handlers, are served.
void stop_native_work() {
  load_numpy_interface_before_the_exit();
  Calls& c = calls();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.newest_thread_at_exit = newest_thread_state();
    stop_all_work();
  }
  py::gil_scoped_release release;  // the waiting is the one release outside WithoutLock
  std::unique_lock<std::mutex> lock(c.mutex);
  wait_in_slices(lock, c.changed, [&c] { return c.only_caller_code_left(); }, WaitFor::CALLS_IN_FLIGHT);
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

// A process forked inside a progress callable or a signal handler has come
// back into the call it was forked from: that call's other threads, and
// the thread that may have run the code for it, do not exist here, so it
// can neither go on nor unwind. It ends at once, saying why.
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
  return run_caller_code([] { return PyErr_CheckSignals(); }, ForkedChild::ENDS) != 0;
}

}  // namespace

ExitFate fate_at_exit(AtExit kind, bool in_flight) {
  return exit_fate(kind, in_flight, in_flight || thread_alive_at_exit());
}

// The main thread of the main interpreter. (_PyOS_IsMainThread is private;
// its public form is PyThread_get_thread_ident() compared with
// threading.main_thread().ident.)
bool handles_signals() { return _PyOS_IsMainThread() != 0; }

CountedCall::CountedCall(const WorkCall& call, Work work) {
  Calls& c = calls();
  ExitFate fate;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    fate = fate_at_exit(at_exit_of(work), false);
    if (fate == ExitFate::RUNS) {
      c.running.push_back(Counted{&call, this_thread_key(), 0});
      call_ = &call;
      return;
    }
  }
  if (fate == ExitFate::SERVED) return;  // run with the lock held, not counted
  if (fate == ExitFate::LEFT) release_lock_and_wait_for_exit();
  throw WorkStopped();
}

CountedCall::~CountedCall() {
  if (!counted()) return;
  Calls& c = calls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.forget(call_);
}

bool CountedCall::end(AtExit kind) {
  Calls& c = calls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.forget(call_);
  call_ = nullptr;
  return fate_at_exit(kind, true) != ExitFate::LEFT;
}

CallerCode::CallerCode(ForkedChild forked) : generation_(fork_generation()), forked_(forked) {
  if (const WorkCall* call = outside_.call()) {
    Calls& c = calls();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (Counted* k = c.find(call); k && k->outside++ == 0) c.changed.notify_all();
  }
}

CallerCode::~CallerCode() {
  if (forked_ == ForkedChild::ENDS && fork_generation() != generation_) end_forked_child();
  if (const WorkCall* call = outside_.call()) {
    Calls& c = calls();
    std::unique_lock<std::mutex> lock(c.mutex);
    if (Counted* k = c.find(call)) {
      // In flight when the exit began: the thread never goes back into the
      // call, and stays in the caller's code for the hook, which does not
      // wait for it (the interpreter may finalize once it is done).
      if (fate_at_exit(call->at_exit(), true) == ExitFate::LEFT) {
        lock.unlock();
        release_lock_and_wait_for_exit();
      }
      --k->outside;
    }
  }
}

void numpy_interface() {
  bool& loaded = numpy_interface_loaded();
  if (loaded) return;
  Calls& c = calls();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    // The exit thread's calls may load it: the interpreter does not
    // finalize while an exit handler runs.
    if (exiting_for(current_slot()))
      throw std::runtime_error(
          "NumPy arrays unavailable: the process is exiting, and NumPy was not imported before the exit began");
    // The load lets the lock go: counted meanwhile, as released work is,
    // so that the exit hook waits for this thread to take the lock back.
    c.running.push_back(Counted{nullptr, this_thread_key(), 0});
  }
  // Uncounted with the lock taken back, and the exit rule in the same step:
  // the exit began during the load (the hook waited for it), so the call,
  // in flight, never returns into Python.
  const auto end_load = [&c] {
    bool left;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      c.forget(nullptr);
      left = fate_at_exit(AtExit::SERVE, true) == ExitFate::LEFT;
    }
    if (left) release_lock_and_wait_for_exit();
  };
  try {
    py::detail::npy_api::get();  // lets the lock go for the load
  } catch (...) {
    end_load();
    throw;
  }
  loaded = true;
  end_load();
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
    // Taken back while counted: the hook waits for this call, so the
    // interpreter is not finalizing. Then the exit rule, under the count's
    // mutex, so that a call either returns before the exit began or never.
    PyEval_RestoreThread(polled_.poll.tstate);
    if (!counted_.end(polled_.call.at_exit())) release_lock_and_wait_for_exit();
  }
  polled_.raise_if_interrupted();
}

bool KeptInterpreterLock::let_go() noexcept {
  if (this_thread_key() != keeper_) return false;
  try {
    Calls& c = calls();
    std::lock_guard<std::mutex> lock(c.mutex);
    const CallSlot& slot = current_slot();
    // Counted as a call started now would be: only while the exit, which
    // would not wait for the thread to take the lock back, has not begun.
    if (slot.call == nullptr || fate_at_exit(slot.call->at_exit(), false) != ExitFate::RUNS) return false;
    c.running.push_back(Counted{slot.call, this_thread_key(), 0});
    counted_ = slot.call;
  } catch (...) {
    return false;  // not counted (no memory): the lock stays kept
  }
  tstate_ = PyEval_SaveThread();
  return true;
}

void KeptInterpreterLock::take_back() noexcept {
  // Counted meanwhile: the hook waits for this thread, so the interpreter is
  // not finalizing.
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
