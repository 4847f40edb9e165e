// Python face of the rollout settings and results: plain values with
// generated properties. The filter property of a RolloutConfig is a view
// into it that keeps the configuration alive.
#include <pybind11/pybind11.h>

#include "python/api/caller_conversions.h"
#include "python/api/rollout/rollout_api.h"

namespace tamrel::py_api {

// Only a default constructor is bound. late_ply, late_threshold, parallelize_trials and the four
// TrialEvalConfig fields are not exposed as properties, so from Python they are set only through
// the factory keywords.
void bind_rollout_config(py::module_& /*m*/, RolloutConfigClass& cls) {
  cls.def(py::init<>())
      .def_readwrite("n_trials", &RolloutConfig::n_trials)
      .def_readwrite("truncation_depth", &RolloutConfig::truncation_depth)
      .def_readwrite("decision_ply", &RolloutConfig::decision_ply)
      .def_readwrite("truncation_ply", &RolloutConfig::truncation_ply)
      .def_readwrite("enable_vr", &RolloutConfig::enable_vr)
      .def_readwrite("filter", &RolloutConfig::filter)
      .def_readwrite("n_threads", &RolloutConfig::n_threads)
      .def_readwrite("seed", &RolloutConfig::seed)
      .def_readwrite("ultra_late_threshold", &RolloutConfig::ultra_late_threshold)
      .def_readwrite("cubeful_trial_moves", &RolloutConfig::cubeful_trial_moves)
      .def_readwrite("cubeful_late_threshold", &RolloutConfig::cubeful_late_threshold)
      .def_readwrite("target_se", &RolloutConfig::target_se)
      .def_readwrite("max_batches", &RolloutConfig::max_batches);
}

void bind_trial_eval_config(py::module_& /*m*/, TrialEvalConfigClass& cls) {
  cls.def(py::init<>())
      .def(py::init([](int ply, int rollout_trials, int rollout_depth, int rollout_ply) {
             // Brace initialization fills the fields in declaration order, so reordering
             // TrialEvalConfig's members would silently swap these values.
             return TrialEvalConfig{ply, rollout_trials, rollout_depth, rollout_ply};
           }),
           py::arg("ply") = 0, py::arg("rollout_trials") = 0, py::arg("rollout_depth") = 5, py::arg("rollout_ply") = 1,
           "Create TrialEvalConfig (set ply for N-ply, or rollout_trials>0 for truncated rollout)")
      .def_readwrite("ply", &TrialEvalConfig::ply)
      .def_readwrite("rollout_trials", &TrialEvalConfig::rollout_trials)
      .def_readwrite("rollout_depth", &TrialEvalConfig::rollout_depth)
      .def_readwrite("rollout_ply", &TrialEvalConfig::rollout_ply)
      .def("is_set", &TrialEvalConfig::is_set)
      .def("is_rollout", &TrialEvalConfig::is_rollout);
}

void bind_rollout_result(py::module_& /*m*/, RolloutResultClass& cls) {
  // No constructor is bound, so Python cannot create a RolloutResult; instances come only from
  // native code, and every field is read-only.
  cls.def_readonly("equity", &RolloutResult::equity)
      .def_readonly("std_error", &RolloutResult::std_error)
      .def_readonly("mean_probs", &RolloutResult::mean_probs)
      .def_readonly("prob_std_errors", &RolloutResult::prob_std_errors)
      .def_readonly("scalar_vr_equity", &RolloutResult::scalar_vr_equity)
      .def_readonly("scalar_vr_se", &RolloutResult::scalar_vr_se);
}

}  // namespace tamrel::py_api
