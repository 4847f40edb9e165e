// Registration helpers of the position-analysis functions: plan
// classification, encodings, features and the escape tables.
#pragma once

#include <pybind11/pybind11.h>

namespace tamrel::py_api {

namespace py = pybind11;

// Parts of the board-features step, called from bind_board_features in order.
void bind_plan_and_encoding_functions(py::module_& m);  // classify_game_plan .. compute_tesauro_inputs
void bind_feature_functions(py::module_& m);            // hitting_shots .. init_escape_tables

// classify_game_plan_pairs_batch, game_plan_pair_names.
void bind_pair_classification(py::module_& m);

}  // namespace tamrel::py_api
