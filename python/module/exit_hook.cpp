// The module's exit hook and the count of calls running without the
// interpreter lock (native_work.h).
#include <pybind11/pybind11.h>

#include <condition_variable>
#include <mutex>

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

// Stops all work, then waits, without the lock, until every counted call
// has returned to Python. The flag is set under the count's mutex, so a
// call either counts before it (and is waited for) or sees it and refuses.
void stop_native_work() {
  Calls& c = calls();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    stop_all_work();
  }
  py::gil_scoped_release release;
  std::unique_lock<std::mutex> lock(c.mutex);
  c.idle.wait(lock, [&c] { return c.running == 0; });
}

}  // namespace

CountedCall::CountedCall() {
  Calls& c = calls();
  std::lock_guard<std::mutex> lock(c.mutex);
  stop_point();
  ++c.running;
}

CountedCall::~CountedCall() {
  Calls& c = calls();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (--c.running == 0) c.idle.notify_all();
}

void register_exit_hook() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&stop_native_work, py::name("_stop_native_work")));
}

}  // namespace tamrel::py_api
