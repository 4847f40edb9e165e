// Registration of play and benchmarks: the scenario container, benchmark and
// game-series value objects, benchmark scoring, game series and
// performance-rating scoring.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/play/benchmark.h"
#include "engine/play/games.h"

// Benchmark scenarios as Python fills them, once, to be scored or trained on
// many times without copying: scoring and training read `scenarios` in place
// with the interpreter lock released. Such a reader holds a ScenarioReadGuard
// for as long as it reads, and while one does, add and reserve refuse to
// touch the vector (either may move it in memory).
class ScenarioSet {
 public:
  std::vector<tamrel::BenchmarkScenario> scenarios;

  bool being_read() const { return readers_.load(std::memory_order_acquire) > 0; }

 private:
  friend class ScenarioReadGuard;
  mutable std::atomic<int> readers_{0};  // a reader changes no scenario
};

class ScenarioReadGuard {
 public:
  explicit ScenarioReadGuard(const ScenarioSet& set) : set_(set) {
    set_.readers_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~ScenarioReadGuard() { set_.readers_.fetch_sub(1, std::memory_order_acq_rel); }
  ScenarioReadGuard(const ScenarioReadGuard&) = delete;
  ScenarioReadGuard& operator=(const ScenarioReadGuard&) = delete;

 private:
  const ScenarioSet& set_;
};

namespace tamrel::py_api {

namespace py = pybind11;

using ScenarioSetClass = py::class_<ScenarioSet, std::shared_ptr<ScenarioSet>>;
using BenchmarkScenarioClass = py::class_<BenchmarkScenario>;
using BenchmarkResultClass = py::class_<BenchmarkResult>;
using GameStatsClass = py::class_<GameStats>;

void bind_scenario_set(py::module_& m, ScenarioSetClass& cls);
void bind_benchmark_scenario(py::module_& m, BenchmarkScenarioClass& cls);
void bind_benchmark_result(py::module_& m, BenchmarkResultClass& cls);
void bind_pubeval_benchmarks(py::module_& m);
void bind_game_stats(py::module_& m, GameStatsClass& cls);
void bind_nn_benchmarks(py::module_& m);
// play_games_nn_vs_pubeval, play_games_multi_nn_vs_pubeval and
// play_games_3nn_vs_pubeval, registered after the TD trainers.
void bind_nn_play_games(py::module_& m);
// score_benchmarks_5nn, play_games_5nn_vs_pubeval, play_games_5nn_vs_self.
void bind_game_plan_play(py::module_& m);
void bind_multipy_benchmarks(py::module_& m);
// score_benchmarks_pair, score_benchmarks_per_scenario_pair,
// play_games_pair_vs_pubeval, play_games_pair_vs_self.
void bind_pair_play(py::module_& m);
void bind_backgame_pair_benchmarks(py::module_& m);
// score_benchmarks_rollout.
void bind_rollout_benchmarks(py::module_& m);

// score_benchmark_pr_1ply and score_benchmark_pr_nply, the last names of
// bind_multipy_benchmarks.
void def_pr_scoring(py::module_& m);

}  // namespace tamrel::py_api
