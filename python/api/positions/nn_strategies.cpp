// Python face of the single-network and three-network strategies. An
// evaluation is one network pass, with the interpreter lock held;
// construction reads its files without the lock (a read can block), the
// paths checked before.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/native_work.h"
#include "python/api/positions/evaluators_api.h"

namespace tamrel::py_api {

namespace {

// Both strategies pick their network from the evaluated board; the pre-move
// board only supplies the race flag, which they ignore, but it is still
// converted and length-checked.
py::dict evaluate_board(const Strategy& s, const std::vector<int>& board, const std::vector<int>& pre_move_board) {
  const Board b = to_board(board);
  const Board pre = to_board(pre_move_board);
  return evaluation_dict(s.evaluate_probs(b, is_race(pre)));
}

constexpr const char* EVALUATE_DOC = "Evaluate board, returns probs and equity";

}  // namespace

void bind_nn_strategy(py::module_& /*m*/, NNStrategyClass& cls) {
  cls.def(py::init([](std::shared_ptr<NeuralNetwork> network) {
            // None converts to an empty owner, which the strategy would
            // dereference on its first evaluation.
            require_object(network, "NNStrategy requires a NeuralNetwork, not None");
            return std::make_unique<NNStrategy>(std::move(network));
          }))
      .def(py::init([](const std::string& weights_path, int n_hidden, int n_inputs) {
             check_path(weights_path, "weights_path");
             return short_work_without_lock(
                 [&] { return std::make_unique<NNStrategy>(weights_path, n_hidden, n_inputs); });
           }),
           py::arg("weights_path"), py::arg("n_hidden") = 120, py::arg("n_inputs") = 196)
      .def(
          "evaluate_board",
          [](const NNStrategy& s, const std::vector<int>& board, const std::vector<int>& pre_move_board) {
            return evaluate_board(s, board, pre_move_board);
          },
          py::arg("board"), py::arg("pre_move_board"), EVALUATE_DOC);
}

void bind_multi_nn_strategy(py::module_& /*m*/, MultiNNStrategyClass& cls) {
  cls.def(py::init([](const std::string& contact, const std::string& race, int n_hidden) {
            check_path(contact, "contact_weights");
            check_path(race, "race_weights");
            return short_work_without_lock([&] { return std::make_unique<MultiNNStrategy>(contact, race, n_hidden); });
          }),
          py::arg("contact_weights"), py::arg("race_weights"), py::arg("n_hidden") = 120)
      .def(py::init([](const std::string& contact, const std::string& crashed, const std::string& race, int n_hidden) {
             check_path(contact, "contact_weights");
             check_path(crashed, "crashed_weights");
             check_path(race, "race_weights");
             return short_work_without_lock(
                 [&] { return std::make_unique<MultiNNStrategy>(contact, crashed, race, n_hidden); });
           }),
           py::arg("contact_weights"), py::arg("crashed_weights"), py::arg("race_weights"), py::arg("n_hidden") = 120)
      .def(py::init([](const std::string& contact, const std::string& crashed, const std::string& race,
                       int n_hidden_contact, int n_hidden_crashed, int n_hidden_race) {
             check_path(contact, "contact_weights");
             check_path(crashed, "crashed_weights");
             check_path(race, "race_weights");
             return short_work_without_lock([&] {
               return std::make_unique<MultiNNStrategy>(contact, crashed, race, n_hidden_contact, n_hidden_crashed,
                                                        n_hidden_race);
             });
           }),
           py::arg("contact_weights"), py::arg("crashed_weights"), py::arg("race_weights"),
           py::arg("n_hidden_contact"), py::arg("n_hidden_crashed"), py::arg("n_hidden_race"))
      .def(
          "evaluate_board",
          [](const MultiNNStrategy& s, const std::vector<int>& board, const std::vector<int>& pre_move_board) {
            return evaluate_board(s, board, pre_move_board);
          },
          py::arg("board"), py::arg("pre_move_board"), EVALUATE_DOC);
}

}  // namespace tamrel::py_api
