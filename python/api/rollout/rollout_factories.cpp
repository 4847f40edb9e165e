// Rollout factories: each builds its base (and filter) strategy from weights
// files (read without the interpreter lock), fills a RolloutConfig from its
// keywords and fixed values, and returns a new rollout strategy over it.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/five_networks.h"
#include "python/api/native_work.h"
#include "python/api/rollout/rollout_api.h"

namespace tamrel::py_api {

namespace {

// The keywords every factory takes, in the order they share.
struct RolloutArgs {
  // Field order must match TAMREL_ROLLOUT_VALUES, which fills this struct by position; swapping
  // two int fields such as late_ply and late_threshold would still compile.
  int n_trials;
  int truncation_depth;
  int decision_ply;
  int filter_max_moves;
  // Combined with filter_max_moves into the config's MoveFilter.
  float filter_threshold;
  int n_threads;
  std::uint32_t seed;
  int late_ply;
  int late_threshold;
  bool enable_vr;
  // The 5-network factories default to false, and the list-based factories to true.
  bool parallelize_trials;
  TrialEvalConfig checker;
  TrialEvalConfig checker_late;
  TrialEvalConfig cube;
  TrialEvalConfig cube_late;
  int ultra_late_threshold;
};

// Values are stored as given, unchecked; the fields the keywords do not
// reach keep their defaults (truncation_ply -1, cubeful_trial_moves true,
// cubeful_late_threshold 0, target_se 0, max_batches 50).
RolloutConfig config_from(const RolloutArgs& a) {
  // Starts from the config's own defaults and overwrites only the fields listed below, so the
  // fields not listed keep those defaults.
  RolloutConfig c;
  c.n_trials = a.n_trials;
  c.truncation_depth = a.truncation_depth;
  c.decision_ply = a.decision_ply;
  c.enable_vr = a.enable_vr;
  c.parallelize_trials = a.parallelize_trials;
  c.filter = MoveFilter{a.filter_max_moves, a.filter_threshold};
  c.n_threads = a.n_threads;
  c.seed = a.seed;
  c.late_ply = a.late_ply;
  c.late_threshold = a.late_threshold;
  c.ultra_late_threshold = a.ultra_late_threshold;
  c.checker = a.checker;
  c.checker_late = a.checker_late;
  c.cube = a.cube;
  c.cube_late = a.cube_late;
  return c;
}

// The strategy builds its table of dice (seconds for a million trials) with
// the lock kept: short work, which Ctrl-C stops between blocks
// of rows and the exit serves like a load.
std::shared_ptr<RolloutStrategy> make_rollout(std::shared_ptr<Strategy> base, std::shared_ptr<Strategy> filter,
                                              const RolloutConfig& config) {
  // Both constructors run under the same HeldLockCall, so a filtered and an unfiltered rollout are
  // stopped and served alike.
  const HeldLockCall call(Work::SHORT);
  // A non-null filter selects the two-strategy constructor; every factory except the hybrid passes
  // nullptr and takes the single-strategy one.
  if (filter) return std::make_shared<RolloutStrategy>(std::move(base), std::move(filter), config);
  return std::make_shared<RolloutStrategy>(std::move(base), config);
}

// The rollout keywords from n_trials on, with the defaults of the 5-network
// factories (short truncated rollouts) or of the list factories (full
// rollouts of 1296 trials on one thread).
#define TAMREL_ROLLOUT_ARGS(TRIALS, DEPTH, THREADS, PARALLEL)                                                  \
  py::arg("n_trials") = TRIALS, py::arg("truncation_depth") = DEPTH, py::arg("decision_ply") = 1,             \
      py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f, py::arg("n_threads") = THREADS,   \
      py::arg("seed") = 42u, py::arg("late_ply") = -1, py::arg("late_threshold") = 20,                        \
      py::arg("enable_vr") = true, py::arg("parallelize_trials") = PARALLEL,                                  \
      py::arg("checker") = TrialEvalConfig(), py::arg("checker_late") = TrialEvalConfig(),                    \
      py::arg("cube") = TrialEvalConfig(), py::arg("cube_late") = TrialEvalConfig(),                          \
      py::arg("ultra_late_threshold") = 2

// The matching parameters of the binding lambdas.
#define TAMREL_ROLLOUT_PARAMS                                                                                   \
  int n_trials, int truncation_depth, int decision_ply, int filter_max_moves, float filter_threshold,         \
      int n_threads, std::uint32_t seed, int late_ply, int late_threshold, bool enable_vr,                    \
      bool parallelize_trials, const TrialEvalConfig &checker, const TrialEvalConfig &checker_late,           \
      const TrialEvalConfig &cube, const TrialEvalConfig &cube_late, int ultra_late_threshold

// Builds a RolloutArgs by position from the lambda parameters that TAMREL_ROLLOUT_PARAMS declares;
// TAMREL_ROLLOUT_ARGS, TAMREL_ROLLOUT_PARAMS and this macro must list the keywords in the same
// order.
#define TAMREL_ROLLOUT_VALUES                                                                                   \
  RolloutArgs {                                                                                                 \
    n_trials, truncation_depth, decision_ply, filter_max_moves, filter_threshold, n_threads, seed, late_ply,   \
        late_threshold, enable_vr, parallelize_trials, checker, checker_late, cube, cube_late,                 \
        ultra_late_threshold                                                                                    \
  }

}  // namespace

// These factories default to short truncated rollouts: 36 trials, depth 7, n_threads 0 and no
// parallel trials.
void bind_rollout_5nn_factories(py::module_& m) {
  m.def(
      "create_rollout_5nn",
      [](const std::string& purerace, const std::string& racing, const std::string& attacking,
         const std::string& priming, const std::string& anchoring, int h_purerace, int h_racing, int h_attacking,
         int h_priming, int h_anchoring, TAMREL_ROLLOUT_PARAMS) {
        // The hidden sizes default to 120 for purerace and 250 for the other four networks.
        auto base = five_network_strategy({purerace, racing, attacking, priming, anchoring, h_purerace, h_racing,
                                           h_attacking, h_priming, h_anchoring});
        // With no filter strategy, the single-strategy rollout constructor is used.
        return make_rollout(std::move(base), nullptr, config_from(TAMREL_ROLLOUT_VALUES));
      },
      py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
      py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 120,
      py::arg("n_hidden_racing") = 250, py::arg("n_hidden_attacking") = 250, py::arg("n_hidden_priming") = 250,
      py::arg("n_hidden_anchoring") = 250, TAMREL_ROLLOUT_ARGS(36, 7, 0, false),
      "Create rollout strategy wrapping 5-NN GamePlanStrategy");

  m.def(
      "create_rollout_hybrid_5nn",
      [](const std::string& purerace, const std::string& racing, const std::string& attacking,
         const std::string& priming, const std::string& anchoring, int h_purerace, int h_racing, int h_attacking,
         int h_priming, int h_anchoring, const std::string& f_purerace, const std::string& f_racing,
         const std::string& f_attacking, const std::string& f_priming, const std::string& f_anchoring,
         int fh_purerace, int fh_racing, int fh_attacking, int fh_priming, int fh_anchoring,
         TAMREL_ROLLOUT_PARAMS) {
        // The leaf and filter networks are built in one call, from two five-network specs given in
        // the same order; the leaf sizes default to 200 and 400, the filter sizes to 100 and 200.
        LeafAndFilter nets = five_network_leaf_and_filter(
            {purerace, racing, attacking, priming, anchoring, h_purerace, h_racing, h_attacking, h_priming,
             h_anchoring},
            {f_purerace, f_racing, f_attacking, f_priming, f_anchoring, fh_purerace, fh_racing, fh_attacking,
             fh_priming, fh_anchoring});
        // The leaf is the rollout's base, and the filter goes to the two-strategy constructor.
        return make_rollout(std::move(nets.leaf), std::move(nets.filter), config_from(TAMREL_ROLLOUT_VALUES));
      },
      py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
      py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 200,
      py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400, py::arg("n_hidden_priming") = 400,
      py::arg("n_hidden_anchoring") = 400, py::arg("filter_purerace_weights"), py::arg("filter_racing_weights"),
      py::arg("filter_attacking_weights"), py::arg("filter_priming_weights"), py::arg("filter_anchoring_weights"),
      py::arg("filter_n_hidden_purerace") = 100, py::arg("filter_n_hidden_racing") = 200,
      py::arg("filter_n_hidden_attacking") = 200, py::arg("filter_n_hidden_priming") = 200,
      py::arg("filter_n_hidden_anchoring") = 200, TAMREL_ROLLOUT_ARGS(36, 7, 0, false),
      "Create hybrid rollout strategy with separate filter and leaf 5-NN strategies");
}

// The list factories default to full rollouts: 1296 trials, no truncation, one thread, parallel
// trials on.
void bind_pair_rollout(py::module_& m) {
  m.def(
      "create_rollout_pair",
      [](const std::vector<std::string>& paths, const std::vector<int>& sizes, TAMREL_ROLLOUT_PARAMS) {
        // The paths are checked before any file is read; sizes is passed on unchecked, index for
        // index with paths.
        check_weight_paths(paths);
        // The pair strategy reads its weights with the lock released, as short work.
        auto base = short_work_without_lock([&] { return std::make_shared<GamePlanPairStrategy>(paths, sizes); });
        return make_rollout(std::move(base), nullptr, config_from(TAMREL_ROLLOUT_VALUES));
      },
      py::arg("weight_paths"), py::arg("hidden_sizes"), TAMREL_ROLLOUT_ARGS(1296, 0, 1, true),
      "Create RolloutStrategy from 17-NN Pair base strategy");
}

void bind_backgame_pair_rollout(py::module_& m) {
  m.def(
      "create_rollout_stage9",
      [](const std::vector<std::string>& paths, const std::vector<int>& sizes, TAMREL_ROLLOUT_PARAMS) {
        check_weight_paths(paths);
        // Same construction as create_rollout_pair, with the backgame-aware pair strategy as the
        // base.
        auto base = short_work_without_lock([&] { return std::make_shared<BackgameAwarePairStrategy>(paths, sizes); });
        return make_rollout(std::move(base), nullptr, config_from(TAMREL_ROLLOUT_VALUES));
      },
      py::arg("weight_paths"), py::arg("hidden_sizes"), TAMREL_ROLLOUT_ARGS(1296, 0, 1, true),
      "Create RolloutStrategy from 19-NN Backgame-Aware Pair base strategy");
}

// Takes five keywords beyond the shared ones. They are applied after config_from, so they override
// the defaults it leaves in place (truncation_ply -1, cubeful_trial_moves true,
// cubeful_late_threshold 0, target_se 0, max_batches 50).
void bind_rollout_by_type(py::module_& m) {
  m.def(
      "create_rollout",
      [](const std::string& strategy_type, const std::vector<std::string>& paths, const std::vector<int>& sizes,
         TAMREL_ROLLOUT_PARAMS, bool cubeful_trial_moves, int cubeful_late_threshold, double target_se,
         int max_batches, int truncation_ply) {
        // The base comes from strategy_by_type, which receives the type name, the paths and the
        // sizes as given.
        auto base = strategy_by_type(strategy_type, paths, sizes);
        RolloutConfig c = config_from(TAMREL_ROLLOUT_VALUES);
        c.cubeful_trial_moves = cubeful_trial_moves;
        c.cubeful_late_threshold = cubeful_late_threshold;
        c.target_se = target_se;
        c.max_batches = max_batches;
        c.truncation_ply = truncation_ply;
        // No filter strategy is passed, so this always uses the single-strategy rollout
        // constructor.
        return make_rollout(std::move(base), nullptr, c);
      },
      py::arg("strategy_type"), py::arg("weight_paths"), py::arg("hidden_sizes"),
      TAMREL_ROLLOUT_ARGS(1296, 0, 1, true), py::arg("cubeful_trial_moves") = true,
      py::arg("cubeful_late_threshold") = 0, py::arg("target_se") = 0.0, py::arg("max_batches") = 50,
      py::arg("truncation_ply") = -1, "Create RolloutStrategy from any base strategy type");
}

#undef TAMREL_ROLLOUT_ARGS
#undef TAMREL_ROLLOUT_PARAMS
#undef TAMREL_ROLLOUT_VALUES

}  // namespace tamrel::py_api
