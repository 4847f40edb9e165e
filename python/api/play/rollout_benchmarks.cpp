// Python face of benchmark scoring by a rollout strategy. The strategy
// passed in is scored as it stands (its caches, seed and filter); scoring
// gives it one strand whatever n_threads says, since it serves one move
// choice at a time, and its rollouts spread over the worker pool instead.
#include <pybind11/pybind11.h>

#include <memory>

#include "engine/rollout/rollout_strategy.h"
#include "python/api/native_work.h"
#include "python/api/play/play_api.h"

namespace tamrel::py_api {

void bind_rollout_benchmarks(py::module_& m) {
  m.def(
      "score_benchmarks_rollout",
      [](const ScenarioSet& set, std::shared_ptr<RolloutStrategy> strategy, int n_threads) {
        if (!strategy) throw py::type_error("score_benchmarks_rollout requires a RolloutStrategy, not None");
        ScenarioReadGuard guard(set);
        WithoutLock release(Work::LONG);
        return score_benchmarks(*strategy, set.scenarios, n_threads);
      },
      py::arg("scenarios"), py::arg("strategy"), py::arg("n_threads") = 1,
      "Score benchmarks using rollout strategy");
}

}  // namespace tamrel::py_api
