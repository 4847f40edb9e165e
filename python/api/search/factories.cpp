// Search factories: each builds its base (and filter) strategy from weights
// files with the interpreter lock held and returns a new search over it.
// Every factory but create_multipy_nn gives its searches a process-wide
// linear evaluator as the pre-screen of crowded rolls.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/pubeval.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/five_networks.h"
#include "python/api/native_work.h"
#include "python/api/search/search_api.h"

namespace tamrel::py_api {

namespace {

// One shared TESAURO evaluator per factory, made on its first call (the
// runtime's static initialisation is thread-safe) and kept for the process.
template <int Factory>
std::shared_ptr<Strategy> prescreen_evaluator() {
  // A function-local static belongs to each template instantiation, so each Factory value has
  // exactly one evaluator. Every search from that factory shares it, and searches from different
  // factories never do.
  static const std::shared_ptr<Strategy> evaluator = std::make_shared<PubEval>(PubEval::WeightSource::TESAURO);
  return evaluator;
}

// The trailing settings of every factory, in the order of TAMREL_SEARCH_ARGS. The factories fill
// it by brace initialisation, so reordering the fields silently swaps arguments of the same type.
struct SearchSettings {
  int n_plies;
  int filter_max_moves;
  float filter_threshold;
  bool full_depth_opponent;
  bool parallel_evaluate;
  int parallel_threads;
};

// Factory is used only to pick which shared prescreen evaluator the search gets; construction is
// the same for every value.
template <int Factory>
std::shared_ptr<MultiPlyStrategy> make_search(std::shared_ptr<Strategy> base, std::shared_ptr<Strategy> filter,
                                              const SearchSettings& s, bool with_prescreen) {
  // With the Python defaults, this is a filter that keeps at most 5 moves with a threshold of
  // 0.08.
  const MoveFilter mf{s.filter_max_moves, s.filter_threshold};
  // A non-null filter selects the constructor that takes a separate filter strategy (the hybrid
  // case). Otherwise the base alone serves, and the filter argument is ignored.
  auto search = filter ? std::make_shared<MultiPlyStrategy>(std::move(base), std::move(filter), s.n_plies, mf,
                                                            s.full_depth_opponent, s.parallel_evaluate,
                                                            s.parallel_threads)
                       : std::make_shared<MultiPlyStrategy>(std::move(base), s.n_plies, mf, s.full_depth_opponent,
                                                            s.parallel_evaluate, s.parallel_threads);
  // Only create_multipy_nn passes false, so its searches keep prescreen_strategy as the
  // constructor left it.
  if (with_prescreen) search->prescreen_strategy = prescreen_evaluator<Factory>();
  return search;
}

// The search settings every factory ends with, in order, with their
// defaults.
#define TAMREL_SEARCH_ARGS                                                                          \
  py::arg("n_plies") = 2, py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f,     \
      py::arg("full_depth_opponent") = false, py::arg("parallel_evaluate") = false,                 \
      py::arg("parallel_threads") = 0

// Each factory passes its own id as the template argument. A new factory reusing an existing id
// would share that factory's prescreen evaluator.
enum FactoryId { F_5NN, F_HYBRID, F_NN, F_PAIR, F_STAGE9, F_BY_TYPE };

}  // namespace

// Registers the single-strategy five-network factory, the hybrid leaf-and-filter factory and the
// single-network factory.
void bind_multipy_factories(py::module_& m) {
  m.def(
      "create_multipy_5nn",
      [](const std::string& purerace, const std::string& racing, const std::string& attacking,
         const std::string& priming, const std::string& anchoring, int h_purerace, int h_racing, int h_attacking,
         int h_priming, int h_anchoring, int n_plies, int max_moves, float threshold, bool full_depth,
         bool parallel, int threads) {
        // The five weights files and their hidden sizes are bundled in the order purerace, racing,
        // attacking, priming, anchoring. The Python defaults are 120 hidden units for purerace and
        // 250 for each of the others.
        auto base = five_network_strategy({purerace, racing, attacking, priming, anchoring, h_purerace, h_racing,
                                           h_attacking, h_priming, h_anchoring});
        // No filter strategy is passed, so the five-network base both screens and evaluates; the
        // search gets this factory's prescreen evaluator.
        return make_search<F_5NN>(std::move(base), nullptr,
                                  {n_plies, max_moves, threshold, full_depth, parallel, threads}, true);
      },
      py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
      py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 120,
      py::arg("n_hidden_racing") = 250, py::arg("n_hidden_attacking") = 250, py::arg("n_hidden_priming") = 250,
      py::arg("n_hidden_anchoring") = 250, TAMREL_SEARCH_ARGS, "Create N-ply strategy wrapping 5-NN GamePlanStrategy");

  m.def(
      "create_multipy_hybrid_5nn",
      [](const std::string& purerace, const std::string& racing, const std::string& attacking,
         const std::string& priming, const std::string& anchoring, int h_purerace, int h_racing, int h_attacking,
         int h_priming, int h_anchoring, const std::string& f_purerace, const std::string& f_racing,
         const std::string& f_attacking, const std::string& f_priming, const std::string& f_anchoring,
         int fh_purerace, int fh_racing, int fh_attacking, int fh_priming, int fh_anchoring, int n_plies,
         int max_moves, float threshold, bool full_depth, bool parallel, int threads) {
        // Two full network sets are built, the leaf set and the filter set. By default the leaf
        // set is twice as wide: 200/400 hidden units against 100/200 for the filter.
        LeafAndFilter nets = five_network_leaf_and_filter(
            {purerace, racing, attacking, priming, anchoring, h_purerace, h_racing, h_attacking, h_priming,
             h_anchoring},
            {f_purerace, f_racing, f_attacking, f_priming, f_anchoring, fh_purerace, fh_racing, fh_attacking,
             fh_priming, fh_anchoring});
        // The non-null filter routes make_search to the two-strategy constructor, so candidate
        // moves are screened by the smaller filter set.
        return make_search<F_HYBRID>(std::move(nets.leaf), std::move(nets.filter),
                                     {n_plies, max_moves, threshold, full_depth, parallel, threads}, true);
      },
      py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
      py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 200,
      py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400, py::arg("n_hidden_priming") = 400,
      py::arg("n_hidden_anchoring") = 400, py::arg("filter_purerace_weights"), py::arg("filter_racing_weights"),
      py::arg("filter_attacking_weights"), py::arg("filter_priming_weights"), py::arg("filter_anchoring_weights"),
      py::arg("filter_n_hidden_purerace") = 100, py::arg("filter_n_hidden_racing") = 200,
      py::arg("filter_n_hidden_attacking") = 200, py::arg("filter_n_hidden_priming") = 200,
      py::arg("filter_n_hidden_anchoring") = 200, TAMREL_SEARCH_ARGS,
      "Create hybrid N-ply strategy with separate filter and leaf 5-NN strategies");

  m.def(
      "create_multipy_nn",
      [](const std::string& weights_path, int n_hidden, int n_inputs, int n_plies, int max_moves, float threshold,
         bool full_depth, bool parallel, int threads) {
        // The path is checked while the lock is held, before the network is loaded.
        check_weight_paths(weights_path);
        // The network is constructed inside short_work_without_lock, so loading the weights does
        // not hold the interpreter lock.
        auto base =
            short_work_without_lock([&] { return std::make_shared<NNStrategy>(weights_path, n_hidden, n_inputs); });
        // The only factory called with false, so its searches get no shared linear prescreen.
        return make_search<F_NN>(std::move(base), nullptr,
                                 {n_plies, max_moves, threshold, full_depth, parallel, threads}, false);
      },
      py::arg("weights_path"), py::arg("n_hidden") = 120, py::arg("n_inputs") = 196, TAMREL_SEARCH_ARGS,
      "Create N-ply strategy wrapping a single NNStrategy");
}

void bind_pair_multipy(py::module_& m) {
  m.def(
      "create_multipy_pair",
      [](const std::vector<std::string>& paths, const std::vector<int>& sizes, int n_plies, int max_moves,
         float threshold, bool full_depth, bool parallel, int threads) {
        // The whole path list is checked before any network is constructed, so a bad entry stops
        // the call before loading starts.
        check_weight_paths(paths);
        // The paths and hidden sizes go to the pair strategy as given; their pairing is left to
        // its constructor.
        auto base = short_work_without_lock([&] { return std::make_shared<GamePlanPairStrategy>(paths, sizes); });
        return make_search<F_PAIR>(std::move(base), nullptr,
                                   {n_plies, max_moves, threshold, full_depth, parallel, threads}, true);
      },
      py::arg("weight_paths"), py::arg("hidden_sizes"), TAMREL_SEARCH_ARGS,
      "Create MultiPlyStrategy from 17-NN Pair base strategy");
}

void bind_backgame_pair_multipy(py::module_& m) {
  m.def(
      "create_multipy_stage9",
      [](const std::vector<std::string>& paths, const std::vector<int>& sizes, int n_plies, int max_moves,
         float threshold, bool full_depth, bool parallel, int threads) {
        // The whole path list is checked up front, as in create_multipy_pair.
        check_weight_paths(paths);
        // Built outside the lock, like the other weights-loading factories.
        auto base = short_work_without_lock([&] { return std::make_shared<BackgameAwarePairStrategy>(paths, sizes); });
        return make_search<F_STAGE9>(std::move(base), nullptr,
                                     {n_plies, max_moves, threshold, full_depth, parallel, threads}, true);
      },
      py::arg("weight_paths"), py::arg("hidden_sizes"), TAMREL_SEARCH_ARGS,
      "Create MultiPlyStrategy from 19-NN Backgame-Aware Pair base strategy");
}

void bind_multipy_by_type(py::module_& m) {
  m.def(
      "create_multipy",
      [](const std::string& strategy_type, const std::vector<std::string>& paths, const std::vector<int>& sizes,
         int n_plies, int max_moves, float threshold, bool full_depth, bool parallel, int threads) {
        // The base strategy type is chosen from the strategy_type string, using the same paths and
        // sizes lists.
        auto base = strategy_by_type(strategy_type, paths, sizes);
        return make_search<F_BY_TYPE>(std::move(base), nullptr,
                                      {n_plies, max_moves, threshold, full_depth, parallel, threads}, true);
      },
      py::arg("strategy_type"), py::arg("weight_paths"), py::arg("hidden_sizes"), TAMREL_SEARCH_ARGS,
      "Create MultiPlyStrategy from any base strategy type");
}

#undef TAMREL_SEARCH_ARGS

}  // namespace tamrel::py_api
