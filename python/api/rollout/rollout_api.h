// Registration of rollouts: the configuration, trial-level and result
// classes, the rollout strategy with its progress bridge and cancellation,
// the attachment of a bearoff database, and the rollout factories.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/eval/strategy.h"
#include "engine/rollout/rollout_config.h"
#include "engine/rollout/rollout_strategy.h"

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

}  // namespace tamrel::py_api
