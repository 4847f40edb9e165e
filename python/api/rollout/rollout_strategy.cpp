// Python face of the rollout strategy. Rollouts run without the interpreter
// lock; the progress bridge takes it only around each call of the Python
// callable, on whichever thread reports. The setters are short work (they
// answer after the exit hook as at any time), run without the lock too: they
// may wait for a rollout of the same strategy on another Python thread,
// which may need the lock for its callback.
#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "engine/eval/pubeval.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/native_work.h"
#include "python/api/rollout/progress_bridge.h"
#include "python/api/rollout/rollout_api.h"

namespace tamrel::py_api {

// The cube-state arguments after `owner`, then the progress callable.
#define TAMREL_ROLLOUT_CUBE_ARGS                                                                            \
  py::arg("away1") = 0, py::arg("away2") = 0, py::arg("is_crawford") = false,                               \
      py::arg("cube_x_override") = -1.0f, py::arg("jacoby") = true, py::arg("beaver") = true,               \
      py::arg("max_cube_value") = 0, py::arg("progress") = py::none()

// Registers every method of the rollout strategy class on `cls`, then the five-network rollout
// factories on the module. Each method converts and checks its Python arguments while the lock is
// still held, and only then leaves the lock for engine work.
void bind_rollout_strategy(py::module_& m, RolloutStrategyClass& cls) {
  // reference_internal hands Python a reference to the strategy's own configuration, not a copy.
  // Edits made through it change later rollouts, and the returned object keeps the strategy alive
  // for as long as it exists.
  cls.def(
         "config", [](RolloutStrategy& s) -> RolloutConfig& { return s.config; },
         py::return_value_policy::reference_internal)
      .def(
          "clear_internal_caches",
          [](const RolloutStrategy& s) {
            // If the lock were held while the engine waited on another thread's rollout, and that
            // rollout's progress callback needed the lock, both threads would wait on each other.
            WithoutLock release(Work::SHORT);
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
            // The filter is copied while the lock is still held, so the engine gets a PubEval of
            // its own. Later changes to, or deletion of, the Python-side filter cannot reach the
            // strategy.
            auto copy = std::make_shared<PubEval>(filter);
            WithoutLock release(Work::SHORT);
            s.set_move_filter(std::move(copy));
          },
          py::arg("filter"), "Set PubEval or other cheap strategy as pre-filter for N-ply opponent moves")
      .def(
          "rollout_position",
          [](const RolloutStrategy& s, const std::vector<int>& board) {
            // Conversion and the check run with the lock held, before any engine work starts; the
            // label "board" names the argument in what check_analysable reports.
            const Board b = to_board(board);
            check_analysable(b, "board");
            // A null bridge and an empty progress function: this entry point never reports
            // progress.
            return long_work_without_lock(nullptr, [&] { return s.rollout_position(b, {}); });
          },
          py::arg("board"), "Rollout a single post-move position")
      .def(
          "evaluate_board",
          [](const RolloutStrategy& s, const std::vector<int>& board, const std::vector<int>& /*pre_move_board*/,
             const py::object& progress) {
            const Board b = to_board(board);
            check_analysable(b, "board");
            // The bridge is declared before the callback, so as locals it is destroyed after it.
            // The callback it produced therefore never outlives it.
            std::unique_ptr<ProgressBridge> bridge;
            RolloutStrategy::ProgressFn callback;
            // With no progress callable, bridge stays null and callback stays empty.
            // long_work_without_lock then receives nullptr, as rollout_position does.
            if (!progress.is_none()) {
              bridge = std::make_unique<ProgressBridge>(progress);
              callback = bridge->callback();
            }
            const RolloutResult r =
                long_work_without_lock(bridge.get(), [&] { return s.rollout_position(b, std::move(callback)); });
            // Runs after long_work_without_lock has returned, so the Python dict is built outside
            // the lock-free stretch.
            return cubeless_rollout_dict(r);
          },
          py::arg("board"), py::arg("pre_move_board"), py::arg("progress") = py::none(),
          "Evaluate board via rollout, returns probs, equity, std_error, prob_std_errors, scalar_vr_equity/se")
      .def(
          "cubeful_evaluate_board",
          [](const RolloutStrategy& s, const std::vector<int>& board, const std::vector<int>& /*pre_move_board*/,
             int cube_value, CubeOwner owner, int away1, int away2, bool is_crawford, float cube_x_override,
             bool jacoby, bool beaver, int max_cube_value, const py::object& progress) {
            const Board b = to_board(board);
            check_analysable(b, "board");
            // The cube state is built from the Python arguments before the lock is released. With
            // the defaults, away1 = away2 = 0 and max_cube_value = 0 go to rollout_cube unchanged.
            const CubeInfo cube = rollout_cube(cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby,
                                               beaver, max_cube_value);
            std::unique_ptr<ProgressBridge> bridge;
            // bridge is declared first and may be filled while the callback is made, so it
            // outlives the callback and is still there for bridge.get() below.
            RolloutStrategy::ProgressFn callback = progress_callback(progress, bridge);
            const CubefulRolloutResult r = long_work_without_lock(
                bridge.get(), [&] { return s.cubeful_rollout_position(b, cube, std::move(callback)); });
            return cubeful_rollout_dict(r);
          },
          py::arg("board"), py::arg("pre_move_board"), py::arg("cube_value") = 1, py::arg("owner"),
          TAMREL_ROLLOUT_CUBE_ARGS,
          "Rollout-level cubeful equity of a post-move position, including the opponent's optimal cube action at "
          "the start of their turn. Mirrors the multi-ply cubeful_equity_nply(opp_perspective) pattern so "
          "checker_play and cube_action stay consistent at the same eval level. Returns cubeless probs/equity from "
          "the same trials.")
      .def(
          "set_seed",
          [](RolloutStrategy& s, std::uint32_t seed) {
            // Same as the other setters: released so it can wait for a rollout running on another
            // Python thread.
            WithoutLock release(Work::SHORT);
            s.set_seed(seed);
          },
          py::arg("seed"))
      .def(
          "cube_decision",
          [](const RolloutStrategy& s, const std::vector<int>& checkers, int cube_value, CubeOwner owner, int away1,
             int away2, bool is_crawford, float cube_x_override, bool jacoby, bool beaver, int max_cube_value,
             const py::object& progress) {
            const Board b = to_board(checkers);
            check_analysable(b, "checkers");
            // Whether the position is a race is worked out once, from the board as passed, with
            // the lock held. The flag only shapes the returned dict; it does not choose the engine
            // path.
            const bool race = is_race(b);
            const CubeInfo cube = rollout_cube(cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby,
                                               beaver, max_cube_value);
            std::unique_ptr<ProgressBridge> bridge;
            RolloutStrategy::ProgressFn callback = progress_callback(progress, bridge);
            // The target is read as the strategy's configuration holds it now;
            // the engine reads the rest of it again under its own lock.
            const bool batched = s.config.target_se > 0.0;
            // Picks the engine entry point from the snapshot above. For example, target_se = 0.005
            // takes the batched decision, while 0 or any negative value takes the plain one.
            const CubefulRolloutDecision d = long_work_without_lock(bridge.get(), [&] {
              return batched ? s.cubeful_cube_decision_batched(b, cube, std::move(callback))
                             : s.cubeful_cube_decision(b, cube, std::move(callback));
            });
            // The dict is built from the decision, the cube state the rollout used, and the race
            // flag.
            return cube_decision_dict(d, cube, race);
          },
          py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner"), TAMREL_ROLLOUT_CUBE_ARGS,
          "Cubeful cube-action rollout using an existing rollout strategy");

  // The five-network rollout factories are registered alongside the class methods.
  bind_rollout_5nn_factories(m);
}

#undef TAMREL_ROLLOUT_CUBE_ARGS

void bind_rollout_bearoff(py::module_& m) {
  // The strategy and its inner evaluators keep a share of the database: it
  // stays alive as long as any of them does.
  m.def(
      "rollout_set_bearoff_db",
      [](RolloutStrategy* strategy, const BearoffDB* db) {
        // pybind11 passes Python None as a null pointer for raw pointer arguments, so None is
        // turned away here before anything is dereferenced.
        if (!strategy) throw py::type_error("rollout_set_bearoff_db requires a RolloutStrategy, not None");
        // The share is made while the lock is still held, because it deals with the Python-owned
        // database object.
        std::shared_ptr<const BearoffDB> share = python_share(db);
        WithoutLock release(Work::SHORT);
        strategy->set_bearoff_db(std::move(share));
      },
      py::arg("strategy"), py::arg("db"),
      "Set bearoff DB on a RolloutStrategy for exact bearoff evaluation");
}

}  // namespace tamrel::py_api
