// Registration of rollouts: the configuration, trial-level and result
// classes, the rollout strategy with its progress bridge and cancellation,
// the attachment of a bearoff database, and the rollout factories.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/cube/cube.h"
#include "engine/eval/strategy.h"
#include "engine/rollout/rollout_config.h"
#include "engine/rollout/rollout_strategy.h"
#include "python/api/common.h"

namespace tamrel::py_api {

namespace py = pybind11;

using RolloutConfigClass = py::class_<RolloutConfig, std::unique_ptr<RolloutConfig>>;
using TrialEvalConfigClass = py::class_<TrialEvalConfig, std::unique_ptr<TrialEvalConfig>>;
using RolloutResultClass = py::class_<RolloutResult, std::unique_ptr<RolloutResult>>;
using RolloutStrategyClass = py::class_<RolloutStrategy, Strategy, std::shared_ptr<RolloutStrategy>>;

void bind_rollout_config(py::module_& m, RolloutConfigClass& cls);
void bind_trial_eval_config(py::module_& m, TrialEvalConfigClass& cls);
void bind_rollout_result(py::module_& m, RolloutResultClass& cls);
// The strategy's methods, then create_rollout_5nn and create_rollout_hybrid_5nn.
void bind_rollout_strategy(py::module_& m, RolloutStrategyClass& cls);
// create_rollout_5nn and create_rollout_hybrid_5nn (called by
// bind_rollout_strategy).
void bind_rollout_5nn_factories(py::module_& m);
// rollout_set_bearoff_db.
void bind_rollout_bearoff(py::module_& m);
// create_rollout_pair.
void bind_pair_rollout(py::module_& m);
// create_rollout_stage9.
void bind_backgame_pair_rollout(py::module_& m);
// create_rollout, the first name of the unified cube-analysis step.
void bind_rollout_by_type(py::module_& m);
// cube_decision_rollout, after the N-ply cube decisions.
void bind_cube_decision_rollout(py::module_& m);

// The cube state of a rollout call, checked as every cube decision checks
// it (check_cube_arguments).
CubeInfo rollout_cube(int cube_value, CubeOwner owner, int away1, int away2, bool is_crawford, float cube_x_override,
                      bool jacoby, bool beaver, int max_cube_value);
// The cube action derived from a decision rollout, as a dict with the
// position's race flag.
py::dict cube_decision_dict(const CubefulRolloutDecision& d, const CubeInfo& cube, bool race);
// The cubeless statistics of a rollout result, in the order the dicts give
// them.
template <class Result>
py::dict cubeless_rollout_dict(const Result& r) {
  py::dict d;
  d["probs"] = probs_to_list(r.mean_probs);
  d["equity"] = r.equity;
  d["std_error"] = r.std_error;
  d["prob_std_errors"] = probs_to_list(r.prob_std_errors);
  d["scalar_vr_equity"] = r.scalar_vr_equity;
  d["scalar_vr_se"] = r.scalar_vr_se;
  return d;
}
// The cubeful value of a post-move board with its cubeless statistics.
py::dict cubeful_rollout_dict(const CubefulRolloutResult& r);

}  // namespace tamrel::py_api
