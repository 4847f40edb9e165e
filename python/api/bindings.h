// Registration operations of the Python API, called by the module definition
// in its fixed order. Each adds exactly the names of its step.
#pragma once

#include <pybind11/pybind11.h>

namespace tamrel::py_api {

namespace py = pybind11;

// Positions, evaluators, search and bearoff.
void bind_board_features(py::module_& m);
void bind_move_generation(py::module_& m);
void bind_pip_counts(py::module_& m);

}  // namespace tamrel::py_api
