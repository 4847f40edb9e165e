// Registration of the N-ply search: the multi-ply strategy class, move
// filters and their presets, and the search factories.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/eval/strategy.h"
#include "engine/search/move_filter.h"
#include "engine/search/multiply_strategy.h"

namespace tamrel::py_api {

namespace py = pybind11;

using MultiPlyStrategyClass = py::class_<MultiPlyStrategy, Strategy, std::shared_ptr<MultiPlyStrategy>>;
using MoveFilterClass = py::class_<MoveFilter>;

void bind_multipy_strategy(py::module_& m, MultiPlyStrategyClass& cls);
void bind_move_filter(py::module_& m, MoveFilterClass& cls);
void bind_move_filter_presets(py::module_& m);
void bind_multipy_factories(py::module_& m);
void bind_pair_multipy(py::module_& m);
void bind_backgame_pair_multipy(py::module_& m);
// create_multipy, registered beside create_strategy.
void bind_multipy_by_type(py::module_& m);

}  // namespace tamrel::py_api
