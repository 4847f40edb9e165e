// Python face of the rollout strategy. Rollouts run without the interpreter
// lock; the progress bridge takes it only around each call of the Python
// callable, on whichever thread reports. Setters also release the lock while
// they wait for a rollout of the same strategy running on another Python
// thread, since that rollout may need the lock for its callback.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "engine/eval/pubeval.h"
#include "python/api/common.h"
#include "python/api/rollout/rollout_api.h"

namespace tamrel::py_api {

namespace {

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
    // The last owner may be released on any thread.
    ~State() {
      py::gil_scoped_acquire gil;
      fn = py::object();
      error = nullptr;
    }

    void report(int done, int total) {
      bool failed;
      {
        py::gil_scoped_acquire gil;
        if (!error) {
          try {
            fn(done, total);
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
    py::gil_scoped_release release;
    return run();
  } catch (...) {
    if (bridge) bridge->rethrow_if_failed();
    throw;
  }
}

py::dict rollout_dict(const RolloutResult& r) {
  py::dict d;
  d["probs"] = probs_to_list(r.mean_probs);
  d["equity"] = r.equity;
  d["std_error"] = r.std_error;
  d["prob_std_errors"] = probs_to_list(r.prob_std_errors);
  d["scalar_vr_equity"] = r.scalar_vr_equity;
  d["scalar_vr_se"] = r.scalar_vr_se;
  return d;
}

}  // namespace

void bind_rollout_strategy(py::module_& m, RolloutStrategyClass& cls) {
  cls.def(
         "config", [](RolloutStrategy& s) -> RolloutConfig& { return s.config; },
         py::return_value_policy::reference_internal)
      .def(
          "clear_internal_caches",
          [](const RolloutStrategy& s) {
            py::gil_scoped_release release;
            s.clear_internal_caches();
          },
          "Clear thread-local N-ply caches to prevent state accumulation")
      .def("cancel", &RolloutStrategy::cancel, "Request cancellation of in-progress rollout. Thread-safe.")
      .def("reset_cancel", &RolloutStrategy::reset_cancel,
           "Clear cancellation flag. Call before reusing for a new rollout.")
      .def("is_cancelled", &RolloutStrategy::is_cancelled, "Check if cancellation was requested.")
      .def(
          "set_move_filter",
          [](RolloutStrategy& s, const PubEval& filter) {
            auto copy = std::make_shared<PubEval>(filter);
            py::gil_scoped_release release;
            s.set_move_filter(std::move(copy));
          },
          py::arg("filter"), "Set PubEval or other cheap strategy as pre-filter for N-ply opponent moves")
      .def(
          "rollout_position",
          [](const RolloutStrategy& s, const std::vector<int>& board) {
            const Board b = to_board(board);
            return without_lock(nullptr, [&] { return s.rollout_position(b, {}); });
          },
          py::arg("board"), "Rollout a single post-move position")
      .def(
          "evaluate_board",
          [](const RolloutStrategy& s, const std::vector<int>& board, const std::vector<int>& /*pre_move_board*/,
             const py::object& progress) {
            const Board b = to_board(board);
            std::unique_ptr<ProgressBridge> bridge;
            RolloutStrategy::ProgressFn callback;
            if (!progress.is_none()) {
              bridge = std::make_unique<ProgressBridge>(progress);
              callback = bridge->callback();
            }
            const RolloutResult r =
                without_lock(bridge.get(), [&] { return s.rollout_position(b, std::move(callback)); });
            return rollout_dict(r);
          },
          py::arg("board"), py::arg("pre_move_board"), py::arg("progress") = py::none(),
          "Evaluate board via rollout, returns probs, equity, std_error, prob_std_errors, scalar_vr_equity/se")
      .def(
          "set_seed",
          [](RolloutStrategy& s, std::uint32_t seed) {
            py::gil_scoped_release release;
            s.set_seed(seed);
          },
          py::arg("seed"));

  bind_rollout_5nn_factories(m);
}

void bind_rollout_bearoff(py::module_& m) {
  // The strategy reaches the database through a plain pointer, so the
  // strategy's Python object keeps the database alive (argument 2 by 1).
  m.def(
      "rollout_set_bearoff_db",
      [](RolloutStrategy* strategy, const BearoffDB* db) {
        if (!strategy) throw py::type_error("rollout_set_bearoff_db requires a RolloutStrategy, not None");
        py::gil_scoped_release release;
        strategy->set_bearoff_db(db);
      },
      py::arg("strategy"), py::arg("db"), py::keep_alive<1, 2>(),
      "Set bearoff DB on a RolloutStrategy for exact bearoff evaluation");
}

}  // namespace tamrel::py_api
