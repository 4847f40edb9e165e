// Python face of the network strategies that choose a network by game plan,
// by plan pair, or with backgame specialists, and of the factory that builds
// one of them from a type name. An evaluation is a single position, with the
// interpreter lock held; construction reads the weights files without the
// lock (a read can block), the paths checked before.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/eval/strategy_factory.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/five_networks.h"
#include "python/api/native_work.h"
#include "python/api/positions/plan_strategies_api.h"

namespace tamrel::py_api {

namespace {

// Doc string shared by the evaluate_board of each network strategy below. Each of them calls the
// strategy directly with the interpreter lock held; no HeldLockCall is opened, unlike the
// polymorphic Strategy.evaluate_board.
constexpr const char* EVALUATE_DOC = "Evaluate board at 1-ply (raw NN), returns probs and equity";

// The network is chosen from the pre-move board.
template <class S>
py::dict evaluate_board(const S& s, const std::vector<int>& board, const std::vector<int>& pre_move_board) {
  const Board b = to_board(board);
  const Board pre = to_board(pre_move_board);
  // The post-move board is the one scored and the pre-move board only picks the network, so
  // passing the two in the wrong order can route the position to a different network;
  // evaluation_dict turns the probabilities into the returned dict with its equity.
  return evaluation_dict(s.evaluate_probs(b, pre));
}

}  // namespace

void bind_game_plan_strategy(py::module_& /*m*/, GamePlanStrategyClass& cls) {
  // All five paths are checked before any file is read, so a bad path is reported under its
  // keyword name (for example "priming_weights") and no network is built.
  cls.def(py::init([](const std::string& purerace, const std::string& racing, const std::string& attacking,
                      const std::string& priming, const std::string& anchoring, int h_purerace, int h_racing,
                      int h_attacking, int h_priming, int h_anchoring) {
            check_path(purerace, "purerace_weights");
            check_path(racing, "racing_weights");
            check_path(attacking, "attacking_weights");
            check_path(priming, "priming_weights");
            check_path(anchoring, "anchoring_weights");
            // The aggregate takes the five paths and then the five hidden sizes in the same
            // network order, so each size goes with the path in the same position (defaults: 80
            // for purerace, 120 for the other four).
            return FiveNetworks{purerace,   racing,   attacking,   priming,   anchoring,
                                h_purerace, h_racing, h_attacking, h_priming, h_anchoring}
                .build();
          }),
          py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
          py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 80,
          py::arg("n_hidden_racing") = 120, py::arg("n_hidden_attacking") = 120, py::arg("n_hidden_priming") = 120,
          py::arg("n_hidden_anchoring") = 120)
      .def("evaluate_board", &evaluate_board<GamePlanStrategy>, py::arg("board"), py::arg("pre_move_board"),
           EVALUATE_DOC);
}

void bind_pair_strategy(py::module_& /*m*/, GamePlanPairStrategyClass& cls) {
  // Only the paths are checked here; hidden_sizes is handed to the constructor as given, index for
  // index with weight_paths (index 0 purerace, 1 to 16 the contact pairs).
  cls.def(py::init([](const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes) {
            check_paths(weight_paths, "weight_paths");
            // The inner lambda captures the argument vectors by reference, which stays valid
            // because short_work_without_lock returns before the init lambda does.
            return short_work_without_lock(
                [&] { return std::make_shared<GamePlanPairStrategy>(weight_paths, hidden_sizes); });
          }),
          py::arg("weight_paths"), py::arg("hidden_sizes"),
          "Create 17-NN strategy: weight_paths[0]=purerace, [1-16]=contact pairs; hidden_sizes[0-16] "
          "corresponding hidden layer sizes")
      .def("evaluate_board", &evaluate_board<GamePlanPairStrategy>, py::arg("board"), py::arg("pre_move_board"),
           EVALUATE_DOC);
}

void bind_backgame_pair_strategy(py::module_& /*m*/, BackgameAwarePairStrategyClass& cls) {
  // Same construction as the pair strategy, with a 19-entry layout whose indices 17 and 18 are the
  // backgame networks.
  cls.def(py::init([](const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes) {
            check_paths(weight_paths, "weight_paths");
            return short_work_without_lock(
                [&] { return std::make_shared<BackgameAwarePairStrategy>(weight_paths, hidden_sizes); });
          }),
          py::arg("weight_paths"), py::arg("hidden_sizes"),
          "Create 19-NN strategy: [0]=purerace, [1-16]=contact pairs, [17]=player backgame, [18]=opponent backgame")
      .def("evaluate_board", &evaluate_board<BackgameAwarePairStrategy>, py::arg("board"),
           py::arg("pre_move_board"), EVALUATE_DOC)
      .def(
          "select_nn_idx",
          [](const BackgameAwarePairStrategy& s, const std::vector<int>& board) {
            // Only the post-move board is taken here; the returned index shows which network the
            // strategy routes this board to.
            return s.select_nn_idx(to_board(board));
          },
          py::arg("board"),
          "Return the NN index the strategy uses for a board position (17/18 = backgame; 21/22 = blended "
          "backgame on hybrid models).");
}

void bind_strategy_by_type(py::module_& m) {
  // The result reaches Python as its most derived registered class.
  m.def(
      "create_strategy",
      [](const std::string& strategy_type, const std::vector<std::string>& weight_paths,
         const std::vector<int>& hidden_sizes) {
        // The paths are checked before make_strategy sees strategy_type, so a bad path is reported
        // even when the type name is unknown.
        check_paths(weight_paths, "weight_paths");
        return short_work_without_lock([&] { return make_strategy(strategy_type, weight_paths, hidden_sizes); });
      },
      py::arg("strategy_type"), py::arg("weight_paths"), py::arg("hidden_sizes"),
      "Create a base Strategy by type (5nn, pair, backgame_pair)");
}

}  // namespace tamrel::py_api
