// Python face of benchmark scoring and game series. Every function checks its
// arguments, builds its strategies (reading every weights file again on each
// call, without the interpreter lock), releases the lock around the engine
// call, and returns plain values. Strategies passed in are refused as None
// before any work.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/pubeval.h"
#include "engine/search/multiply_strategy.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/five_networks.h"
#include "python/api/native_work.h"
#include "python/api/play/play_api.h"

namespace tamrel::py_api {

namespace {

using Scenarios = std::vector<BenchmarkScenario>;
using Weights = PubEval::WeightSource;

// Set form: the engine reads the set's own vector, which the guard keeps
// add and reserve away from meanwhile.
BenchmarkResult score_set(const Strategy& s, const ScenarioSet& set, int n_threads) {
  // Taken while the interpreter lock is still held, so no Python thread can be inside add or
  // reserve once the count is raised. Locals are destroyed in reverse order: the lock comes back
  // before the count drops, so the set's vector stays put for the whole engine call.
  ScenarioReadGuard guard(set);
  // Released only around the engine call; nothing below it touches a Python object.
  WithoutLock release(Work::LONG);
  // Reads set.scenarios where it lies, so the set's size and contents at this moment are what gets
  // scored.
  return score_benchmarks(s, set.scenarios, n_threads);
}

// List form, on copies that the caller checked with validate_scenarios
// before building the strategy: a scenario's dice can be changed through its
// properties after make_scenario checked them.
BenchmarkResult score_list(const Strategy& s, const Scenarios& scenarios, int n_threads) {
  // No guard here: these scenarios belong to the call, not to any ScenarioSet, so no add or
  // reserve from Python can reach them.
  WithoutLock release(Work::LONG);
  return score_benchmarks(s, scenarios, n_threads);
}

// Returns one error per scenario, in the set's order: a set of 4 scenarios yields a list of 4
// values, and an empty set yields an empty list. The buffer is sized under the guard, so its
// length matches the vector the engine reads.
std::vector<double> score_each(const Strategy& s, const ScenarioSet& set, int n_threads) {
  ScenarioReadGuard guard(set);
  std::vector<double> errors(set.scenarios.size(), 0.0);
  {
    // The inner scope takes the lock back before the vector is handed on for conversion to a
    // Python list, while the guard holds until the function ends.
    WithoutLock release(Work::LONG);
    score_benchmarks_per_scenario(s, set.scenarios, errors.data(), n_threads);
  }
  return errors;
}

// A game series holds no scenario set, so only the lock is released. p1 and p2 may be one object
// when a strategy plays itself; seed and n_games pass to the engine untouched.
GameStats play(const Strategy& p1, const Strategy& p2, int n_games, std::uint32_t seed, int n_threads) {
  WithoutLock release(Work::LONG);
  return play_games_parallel(p1, p2, n_games, seed, n_threads);
}

// A None strategy argument arrives as an empty shared_ptr and becomes a TypeError naming the
// Python function. The pointer is returned so the caller keeps its own reference for the rest of
// the call, which keeps the strategy alive even if Python drops its last reference while the lock
// is released.
std::shared_ptr<MultiPlyStrategy> require(std::shared_ptr<MultiPlyStrategy> s, const char* function) {
  if (!s) throw py::type_error(std::string(function) + " requires a MultiPlyStrategy, not None");
  return s;
}

}  // namespace

// Registers one Python name twice; pybind11 tries overloads in order, so a ScenarioSet goes to the
// first and any other argument is tried against the list form.
void bind_pubeval_benchmarks(py::module_& m) {
  m.def(
      "score_benchmarks_pubeval",
      [](const ScenarioSet& set, Weights weights, int n_threads) {
        // Weights are checked before the PubEval is built; the PubEval temporary lives until
        // score_set returns, so it outlasts the scoring.
        check_pubeval_weights(weights);
        return score_set(PubEval(weights), set, n_threads);
      },
      py::arg("scenarios"), py::arg("weights") = Weights::TESAURO, py::arg("n_threads") = 0,
      "Score benchmark scenarios using PubEval strategy");
  m.def(
      "score_benchmarks_pubeval",
      [](const Scenarios& scenarios, Weights weights, int n_threads) {
        check_pubeval_weights(weights);
        // Runs after the weight check, so a bad weights choice is reported before any scenario
        // error.
        validate_scenarios(scenarios);
        return score_list(PubEval(weights), scenarios, n_threads);
      },
      py::arg("scenarios"), py::arg("weights") = Weights::TESAURO, py::arg("n_threads") = 0,
      "Score benchmark scenarios using PubEval strategy (list)");
}

// cls is created by the caller; here it only gains read-only counters and avg_ppg, so Python can
// read a result but never change it.
void bind_game_stats(py::module_& m, GameStatsClass& cls) {
  cls.def_readonly("n_games", &GameStats::n_games)
      .def_readonly("p1_wins", &GameStats::p1_wins)
      .def_readonly("p1_gammons", &GameStats::p1_gammons)
      .def_readonly("p1_backgammons", &GameStats::p1_backgammons)
      .def_readonly("p2_wins", &GameStats::p2_wins)
      .def_readonly("p2_gammons", &GameStats::p2_gammons)
      .def_readonly("p2_backgammons", &GameStats::p2_backgammons)
      .def("avg_ppg", &GameStats::avg_ppg);
  m.def(
      "play_games_pubeval",
      [](int n_games, std::uint32_t seed, Weights weights1, Weights weights2, int n_threads) {
        // Both weight choices are checked before either strategy exists; the first bad one raises.
        check_pubeval_weights(weights1);
        check_pubeval_weights(weights2);
        // Named locals, because play takes both sides by reference and they must outlive the
        // series.
        const PubEval p1(weights1), p2(weights2);
        return play(p1, p2, n_games, seed, n_threads);
      },
      py::arg("n_games"), py::arg("seed") = 42, py::arg("weights1") = Weights::TESAURO,
      py::arg("weights2") = Weights::TESAURO, py::arg("n_threads") = 0, "Play games between two PubEval strategies");
}

// The NN defaults are 120 hidden units and 196 inputs; the same name is registered for a
// ScenarioSet and for a list, tried in that order.
void bind_nn_benchmarks(py::module_& m) {
  m.def(
      "score_benchmarks_nn",
      [](const ScenarioSet& set, const std::string& path, int n_hidden, int n_inputs, int n_threads) {
        check_weight_paths(path);
        // short_work_without_lock runs the loader with the lock released and returns the strategy;
        // the lambda captures by reference, which holds because it runs before this expression
        // ends. The temporary lives until score_set returns.
        return score_set(short_work_without_lock([&] { return NNStrategy(path, n_hidden, n_inputs); }), set, n_threads);
      },
      py::arg("scenarios"), py::arg("weights_path"), py::arg("n_hidden") = 120, py::arg("n_inputs") = 196,
      py::arg("n_threads") = 0, "Score benchmark scenarios using NN strategy");
  m.def(
      "score_benchmarks_nn",
      [](const Scenarios& scenarios, const std::string& path, int n_hidden, int n_inputs, int n_threads) {
        check_weight_paths(path);
        // Paths, then scenarios, are checked before any weights file is opened, so a bad list
        // never costs a load.
        validate_scenarios(scenarios);
        return score_list(short_work_without_lock([&] { return NNStrategy(path, n_hidden, n_inputs); }), scenarios,
                          n_threads);
      },
      py::arg("scenarios"), py::arg("weights_path"), py::arg("n_hidden") = 120, py::arg("n_inputs") = 196,
      py::arg("n_threads") = 0, "Score benchmark scenarios using NN strategy (list)");
  // One hidden size serves both the contact and the race networks.
  m.def(
      "score_benchmarks_multi_nn",
      [](const ScenarioSet& set, const std::string& contact, const std::string& race, int n_hidden, int n_threads) {
        check_weight_paths(contact, race);
        return score_set(short_work_without_lock([&] { return MultiNNStrategy(contact, race, n_hidden); }), set,
                         n_threads);
      },
      py::arg("scenarios"), py::arg("contact_weights"), py::arg("race_weights"), py::arg("n_hidden") = 120,
      py::arg("n_threads") = 0, "Score benchmarks using MultiNNStrategy (contact+race)");
  // Each of the three networks has its own hidden size: 120, 120 and 80 by default.
  m.def(
      "score_benchmarks_3nn",
      [](const ScenarioSet& set, const std::string& contact, const std::string& crashed, const std::string& race,
         int h_contact, int h_crashed, int h_race, int n_threads) {
        check_weight_paths(contact, crashed, race);
        const MultiNNStrategy s =
            short_work_without_lock([&] {
              return MultiNNStrategy(contact, crashed, race, h_contact, h_crashed, h_race);
            });
        return score_set(s, set, n_threads);
      },
      py::arg("scenarios"), py::arg("contact_weights"), py::arg("crashed_weights"), py::arg("race_weights"),
      py::arg("n_hidden_contact") = 120, py::arg("n_hidden_crashed") = 120, py::arg("n_hidden_race") = 80,
      py::arg("n_threads") = 0, "Score benchmarks using 3-NN MultiNNStrategy (separate hidden sizes)");
}

void bind_nn_play_games(py::module_& m) {
  m.def(
      "play_games_nn_vs_pubeval",
      [](const std::string& path, int n_hidden, int n_games, std::uint32_t seed, Weights pe_weights, int n_threads) {
        // The PubEval choice is checked first, then the path, both before the file is read.
        check_pubeval_weights(pe_weights);
        check_weight_paths(path);
        // The path constructor refuses a file that does not load, rather
        // than playing with the network's initial weights.
        const NNStrategy p1 = short_work_without_lock([&] { return NNStrategy(path, n_hidden, 196); });
        // The NN side above is built with 196 inputs, since this function takes no input count;
        // PubEval plays second.
        const PubEval p2(pe_weights);
        return play(p1, p2, n_games, seed, n_threads);
      },
      py::arg("weights_path"), py::arg("n_hidden") = 120, py::arg("n_games") = 1000, py::arg("seed") = 42,
      py::arg("pe_weights") = Weights::TESAURO, py::arg("n_threads") = 0, "Play games: NN (p1) vs PubEval (p2)");
  m.def(
      "play_games_multi_nn_vs_pubeval",
      [](const std::string& contact, const std::string& race, int n_hidden, int n_games, std::uint32_t seed,
         Weights pe_weights, int n_threads) {
        check_pubeval_weights(pe_weights);
        check_weight_paths(contact, race);
        // The same contact and race pair as score_benchmarks_multi_nn, built with the lock
        // released; p1 is the network side and p2 is PubEval.
        const MultiNNStrategy p1 = short_work_without_lock([&] { return MultiNNStrategy(contact, race, n_hidden); });
        const PubEval p2(pe_weights);
        return play(p1, p2, n_games, seed, n_threads);
      },
      py::arg("contact_weights"), py::arg("race_weights"), py::arg("n_hidden") = 120, py::arg("n_games") = 1000,
      py::arg("seed") = 42, py::arg("pe_weights") = Weights::TESAURO, py::arg("n_threads") = 0,
      "Play games: MultiNN (p1) vs PubEval (p2)");
  m.def(
      "play_games_3nn_vs_pubeval",
      [](const std::string& contact, const std::string& crashed, const std::string& race, int h_contact,
         int h_crashed, int h_race, int n_games, std::uint32_t seed, Weights pe_weights, int n_threads) {
        check_pubeval_weights(pe_weights);
        check_weight_paths(contact, crashed, race);
        // Hidden sizes go in the same contact, crashed, race order as the paths.
        const MultiNNStrategy p1 =
            short_work_without_lock([&] {
              return MultiNNStrategy(contact, crashed, race, h_contact, h_crashed, h_race);
            });
        const PubEval p2(pe_weights);
        return play(p1, p2, n_games, seed, n_threads);
      },
      py::arg("contact_weights"), py::arg("crashed_weights"), py::arg("race_weights"),
      py::arg("n_hidden_contact") = 120, py::arg("n_hidden_crashed") = 120, py::arg("n_hidden_race") = 80,
      py::arg("n_games") = 1000, py::arg("seed") = 42, py::arg("pe_weights") = Weights::TESAURO,
      py::arg("n_threads") = 0, "Play games: 3-NN (p1) vs PubEval (p2), separate hidden sizes");
}

// The five paths and five hidden sizes of a game-plan strategy, in plan
// order, with the given hidden-size defaults.
#define TAMREL_PLAN_ARGS(h_purerace, h_other)                                                                      \
  py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),                            \
      py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = h_purerace,         \
      py::arg("n_hidden_racing") = h_other, py::arg("n_hidden_attacking") = h_other,                               \
      py::arg("n_hidden_priming") = h_other, py::arg("n_hidden_anchoring") = h_other

// The three game-plan entries share TAMREL_PLAN_ARGS, so their Python argument order is the
// purerace, racing, attacking, priming and anchoring paths, then the five hidden sizes in that
// order.
void bind_game_plan_play(py::module_& m) {
  m.def(
      "score_benchmarks_5nn",
      [](const ScenarioSet& set, const std::string& pr, const std::string& ra, const std::string& at,
         const std::string& pm, const std::string& an, int h_pr, int h_ra, int h_at, int h_pm, int h_an,
         int n_threads) {
        // five_network_strategy takes the ten values in plan order and returns a pointer; the
        // temporary pointer keeps the strategy alive until score_set returns.
        return score_set(*five_network_strategy({pr, ra, at, pm, an, h_pr, h_ra, h_at, h_pm, h_an}), set, n_threads);
      },
      py::arg("scenarios"), TAMREL_PLAN_ARGS(80, 120), py::arg("n_threads") = 0,
      "Score benchmarks using 5-NN GamePlanStrategy");
  m.def(
      "play_games_5nn_vs_pubeval",
      [](const std::string& pr, const std::string& ra, const std::string& at, const std::string& pm,
         const std::string& an, int h_pr, int h_ra, int h_at, int h_pm, int h_an, int n_games, std::uint32_t seed,
         Weights pe_weights, int n_threads) {
        check_pubeval_weights(pe_weights);
        // p1 holds the pointer, so the strategy lives until play returns; the PubEval choice is
        // checked before the networks are loaded.
        const auto p1 = five_network_strategy({pr, ra, at, pm, an, h_pr, h_ra, h_at, h_pm, h_an});
        const PubEval p2(pe_weights);
        return play(*p1, p2, n_games, seed, n_threads);
      },
      TAMREL_PLAN_ARGS(80, 120), py::arg("n_games") = 1000, py::arg("seed") = 42,
      py::arg("pe_weights") = Weights::TESAURO, py::arg("n_threads") = 0,
      "Play games: 5-NN GamePlan (p1) vs PubEval (p2)");
  m.def(
      "play_games_5nn_vs_self",
      [](const std::string& pr, const std::string& ra, const std::string& at, const std::string& pm,
         const std::string& an, int h_pr, int h_ra, int h_at, int h_pm, int h_an, int n_games, std::uint32_t seed,
         int n_threads) {
        // Built once and passed for both seats, so both players share one strategy object; the
        // result still counts p1 and p2 outcomes separately.
        const auto s = five_network_strategy({pr, ra, at, pm, an, h_pr, h_ra, h_at, h_pm, h_an});
        return play(*s, *s, n_games, seed, n_threads);
      },
      TAMREL_PLAN_ARGS(80, 120), py::arg("n_games") = 1000, py::arg("seed") = 42, py::arg("n_threads") = 0,
      "Play games: 5-NN GamePlan vs itself (self-play outcome distribution)");
}

// The multi-ply strategy comes from Python as a shared object rather than being built from files,
// so it is checked for None and its cache cleared before use.
void bind_multipy_benchmarks(py::module_& m) {
  m.def(
      "score_benchmarks_multipy",
      [](const ScenarioSet& set, std::shared_ptr<MultiPlyStrategy> strategy, int n_threads) {
        const auto s = require(std::move(strategy), "score_benchmarks_multipy");
        // Runs with the lock still held, before any engine thread sees the strategy.
        s->clear_cache();
        return score_set(*s, set, n_threads);
      },
      py::arg("scenarios"), py::arg("strategy"), py::arg("n_threads") = 0,
      "Score benchmarks using multi-ply strategy");
  m.def(
      "play_games_multipy_vs_pubeval",
      [](std::shared_ptr<MultiPlyStrategy> strategy, int n_games, std::uint32_t seed, Weights pe_weights,
         int n_threads) {
        check_pubeval_weights(pe_weights);
        // The weights are checked before the None check, so a call that gets both wrong reports
        // the weights.
        const auto s = require(std::move(strategy), "play_games_multipy_vs_pubeval");
        s->clear_cache();
        const PubEval p2(pe_weights);
        return play(*s, p2, n_games, seed, n_threads);
      },
      py::arg("strategy"), py::arg("n_games") = 1000, py::arg("seed") = 42, py::arg("pe_weights") = Weights::TESAURO,
      py::arg("n_threads") = 0, "Play games: multi-ply strategy (p1) vs PubEval (p2)");
  // The defaults here are 120 for purerace and 250 for the other four, not the 80 and 120 of
  // score_benchmarks_5nn.
  m.def(
      "score_benchmarks_per_scenario_5nn",
      [](const ScenarioSet& set, const std::string& pr, const std::string& ra, const std::string& at,
         const std::string& pm, const std::string& an, int h_pr, int h_ra, int h_at, int h_pm, int h_an,
         int n_threads) {
        // Returns the per-scenario errors as a list in the set's order, through score_each.
        return score_each(*five_network_strategy({pr, ra, at, pm, an, h_pr, h_ra, h_at, h_pm, h_an}), set, n_threads);
      },
      py::arg("scenarios"), TAMREL_PLAN_ARGS(120, 250), py::arg("n_threads") = 0,
      "Score benchmarks per-scenario using 5-NN, returns list of errors");
  def_pr_scoring(m);
}

#undef TAMREL_PLAN_ARGS

// Pair strategies take parallel lists of paths and hidden sizes; the sizes go to the constructor
// without a check here.
void bind_pair_play(py::module_& m) {
  m.def(
      "score_benchmarks_pair",
      [](const ScenarioSet& set, const std::vector<std::string>& paths, const std::vector<int>& sizes,
         int n_threads) {
        // Scoring uses check_paths with the argument name for its messages; the game series below
        // use check_weight_paths.
        check_paths(paths, "paths");
        return score_set(short_work_without_lock([&] { return GamePlanPairStrategy(paths, sizes); }), set, n_threads);
      },
      py::arg("scenarios"), py::arg("weight_paths"), py::arg("hidden_sizes"), py::arg("n_threads") = 0,
      "Score benchmarks using 17-NN GamePlanPairStrategy");
  m.def(
      "score_benchmarks_per_scenario_pair",
      [](const ScenarioSet& set, const std::vector<std::string>& paths, const std::vector<int>& sizes,
         int n_threads) {
        check_paths(paths, "paths");
        return score_each(short_work_without_lock([&] { return GamePlanPairStrategy(paths, sizes); }), set, n_threads);
      },
      py::arg("scenarios"), py::arg("weight_paths"), py::arg("hidden_sizes"), py::arg("n_threads") = 0,
      "Score benchmarks per-scenario using 17-NN Pair strategy, returns list of errors");
  m.def(
      "play_games_pair_vs_pubeval",
      [](const std::vector<std::string>& paths, const std::vector<int>& sizes, int n_games, std::uint32_t seed,
         Weights pe_weights, int n_threads) {
        check_pubeval_weights(pe_weights);
        check_weight_paths(paths);
        // The pair side is built with the lock released, after both checks pass.
        const GamePlanPairStrategy p1 = short_work_without_lock([&] { return GamePlanPairStrategy(paths, sizes); });
        const PubEval p2(pe_weights);
        return play(p1, p2, n_games, seed, n_threads);
      },
      py::arg("weight_paths"), py::arg("hidden_sizes"), py::arg("n_games") = 1000, py::arg("seed") = 42,
      py::arg("pe_weights") = Weights::TESAURO, py::arg("n_threads") = 0,
      "Play games: 17-NN Pair (p1) vs PubEval (p2)");
  m.def(
      "play_games_pair_vs_self",
      [](const std::vector<std::string>& paths, const std::vector<int>& sizes, int n_games, std::uint32_t seed,
         int n_threads) {
        check_weight_paths(paths);
        const GamePlanPairStrategy s = short_work_without_lock([&] { return GamePlanPairStrategy(paths, sizes); });
        // s plays both seats, as in play_games_5nn_vs_self.
        return play(s, s, n_games, seed, n_threads);
      },
      py::arg("weight_paths"), py::arg("hidden_sizes"), py::arg("n_games") = 1000, py::arg("seed") = 42,
      py::arg("n_threads") = 0, "Play games: 17-NN Pair vs itself (self-play outcome distribution)");
}

void bind_backgame_pair_benchmarks(py::module_& m) {
  m.def(
      "score_benchmarks_stage9",
      [](const ScenarioSet& set, const std::vector<std::string>& paths, const std::vector<int>& sizes,
         int n_threads) {
        // The same path check and lock handling as score_benchmarks_pair, with the backgame-aware
        // pair strategy.
        check_paths(paths, "paths");
        return score_set(short_work_without_lock([&] { return BackgameAwarePairStrategy(paths, sizes); }), set,
                         n_threads);
      },
      py::arg("scenarios"), py::arg("weight_paths"), py::arg("hidden_sizes"), py::arg("n_threads") = 0,
      "Score benchmarks using 19-NN BackgameAwarePairStrategy");
}

}  // namespace tamrel::py_api
