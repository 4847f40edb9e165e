// Python face of the cubeful rollouts: the cube state of a call, the result
// dicts (the cube action of a decision rollout comes from the engine), and
// cube_decision_rollout, which builds a five-network rollout strategy for
// one decision.
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/eval/game_plan_strategy.h"
#include "engine/rollout/decision_action.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/five_networks.h"
#include "python/api/rollout/progress_bridge.h"
#include "python/api/rollout/rollout_api.h"

namespace tamrel::py_api {

// Builds the cube state of a rollout call and validates it before any network or rollout work
// starts, so a bad cube is refused without reading weights.
CubeInfo rollout_cube(int cube_value, CubeOwner owner, int away1, int away2, bool is_crawford, float cube_x_override,
                      bool jacoby, bool beaver, int max_cube_value) {
  const CubeInfo cube =
      full_cube(cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby, beaver, max_cube_value);
  check_cube_arguments(cube);
  return cube;
}

py::dict cube_decision_dict(const CubefulRolloutDecision& d, const CubeInfo& c, bool race) {
  // rollout_cube_action derives the cube action, with the ND and DT equity standard errors, from
  // the rollout decision and the call's cube state.
  const RolloutCubeAction a = rollout_cube_action(d, c);
  // The errors are passed by address so that put_cube_decision writes them next to the decision
  // fields in the same dict.
  const DecisionErrors errors{a.equity_nd_se, a.equity_dt_se};
  py::dict out;
  out["probs"] = probs_to_list(d.probs);
  out["prob_std_errors"] = probs_to_list(d.prob_std_errors);
  // The equity goes through float before becoming a Python float, so it carries only float
  // precision (for example, 0.123456789 comes out as about 0.12345679); cubeless_se on the next
  // line skips this round trip.
  out["cubeless_equity"] = static_cast<double>(static_cast<float>(d.cubeless_equity));
  out["cubeless_se"] = d.cubeless_se;
  put_cube_decision(out, a.decision, &errors);
  out["is_race"] = race;
  return out;
}

py::dict cubeful_rollout_dict(const CubefulRolloutResult& r) {
  // Starts from the shared cubeless fields and adds the two cubeful ones, both rounded through
  // float like the cubeless equity above.
  py::dict d = cubeless_rollout_dict(r);
  d["cubeful_equity"] = static_cast<double>(static_cast<float>(r.cubeful_equity));
  d["cubeful_se"] = static_cast<double>(static_cast<float>(r.cubeful_se));
  return d;
}

void bind_cube_decision_rollout(py::module_& m) {
  m.def(
      "cube_decision_rollout",
      [](const std::vector<int>& checkers, int cube_value, CubeOwner owner, const std::string& purerace,
         const std::string& racing, const std::string& attacking, const std::string& priming,
         const std::string& anchoring, int h_purerace, int h_racing, int h_attacking, int h_priming, int h_anchoring,
         int n_trials, int truncation_depth, int decision_ply, int filter_max_moves, float filter_threshold,
         int n_threads, std::uint32_t seed, int late_ply, int late_threshold, int away1, int away2, bool is_crawford,
         float cube_x_override, bool enable_vr, bool jacoby, bool beaver, int max_cube_value,
         const TrialEvalConfig& checker, const TrialEvalConfig& checker_late, const TrialEvalConfig& cube,
         const TrialEvalConfig& cube_late, int ultra_late_threshold, const py::object& progress) {
        // The board is converted and checked first, and the race flag is taken from this
        // pre-rollout board, so the returned is_race describes the position asked about.
        const Board board = to_board(checkers);
        check_analysable(board, "checkers");
        const bool race = is_race(board);
        const CubeInfo cube_state =
            rollout_cube(cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby, beaver, max_cube_value);
        // Refused here, before five weights files are read for nothing.
        if (n_trials < 1) throw std::invalid_argument("n_trials must be at least 1, got " + std::to_string(n_trials));
        // The five weights files are read only after the board, the cube and n_trials have passed
        // their checks.
        auto base = five_network_strategy({purerace, racing, attacking, priming, anchoring, h_purerace, h_racing,
                                           h_attacking, h_priming, h_anchoring});
        RolloutConfig c;
        c.n_trials = n_trials;
        c.truncation_depth = truncation_depth;
        c.decision_ply = decision_ply;
        // truncation_ply, parallelize_trials, cubeful_trial_moves, cubeful_late_threshold,
        // target_se and max_batches are fixed here and cannot be set from this function's
        // keywords.
        c.truncation_ply = -1;
        c.enable_vr = enable_vr;
        // Trials are not run in parallel here, whatever n_threads is.
        c.parallelize_trials = false;
        c.filter = MoveFilter{filter_max_moves, filter_threshold};
        c.n_threads = n_threads;
        c.seed = seed;
        c.late_ply = late_ply;
        c.late_threshold = late_threshold;
        c.ultra_late_threshold = ultra_late_threshold;
        c.cubeful_trial_moves = true;
        c.cubeful_late_threshold = 0;
        c.checker = checker;
        c.checker_late = checker_late;
        c.cube = cube;
        c.cube_late = cube_late;
        // A target_se of 0 leaves max_batches at 50.
        c.target_se = 0.0;
        c.max_batches = 50;
        // The rollout strategy is built over the five-network base with this configuration.
        auto strategy = std::make_shared<RolloutStrategy>(base, c);

        // The bridge stays null when progress is None; the callback is then empty and
        // long_work_without_lock has no bridge to consult.
        std::unique_ptr<ProgressBridge> bridge;
        RolloutStrategy::ProgressFn callback = progress_callback(progress, bridge);
        // Passing the bridge lets a Python exception raised by the progress callable be rethrown
        // in place of the ProgressFailed the engine unwinds with; the bridge outlives the call
        // because it is owned by this scope.
        const CubefulRolloutDecision d = long_work_without_lock(
            bridge.get(), [&] { return strategy->cubeful_cube_decision(board, cube_state, std::move(callback)); });
        // The dict is built after long_work_without_lock has returned, with the interpreter lock
        // held again.
        return cube_decision_dict(d, cube_state, race);
      },
      py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
      py::arg("purerace_weights") = "", py::arg("racing_weights") = "", py::arg("attacking_weights") = "",
      py::arg("priming_weights") = "", py::arg("anchoring_weights") = "", py::arg("n_hidden_purerace") = 200,
      py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400, py::arg("n_hidden_priming") = 400,
      py::arg("n_hidden_anchoring") = 400, py::arg("n_trials") = 1296, py::arg("truncation_depth") = 0,
      py::arg("decision_ply") = 1, py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f,
      py::arg("n_threads") = 0, py::arg("seed") = 42u, py::arg("late_ply") = -1, py::arg("late_threshold") = 20,
      py::arg("away1") = 0, py::arg("away2") = 0, py::arg("is_crawford") = false,
      py::arg("cube_x_override") = -1.0f, py::arg("enable_vr") = true, py::arg("jacoby") = true,
      py::arg("beaver") = true, py::arg("max_cube_value") = 0, py::arg("checker") = TrialEvalConfig(),
      py::arg("checker_late") = TrialEvalConfig(), py::arg("cube") = TrialEvalConfig(),
      py::arg("cube_late") = TrialEvalConfig(), py::arg("ultra_late_threshold") = 2,
      py::arg("progress") = py::none(),
      "Cubeful rollout with separate checker/cube strategies during trial games.\n"
      "Two branches (ND and DT) share same board/dice. Cube decisions use configured cube strategy.\n"
      "Pass checker/cube TrialEvalConfig for separate checker/cube evaluation strengths.");
}

}  // namespace tamrel::py_api
