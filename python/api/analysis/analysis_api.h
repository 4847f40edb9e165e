// Registration of batch analysis: whole lists of positions evaluated or
// played in one call, on threads started for the call.
#pragma once

#include <pybind11/pybind11.h>

namespace tamrel::py_api {

namespace py = pybind11;

// batch_evaluate_positions, batch_evaluate_post_move and
// batch_checker_play, each with its overloads by strategy type.
void bind_batch_analysis(py::module_& m);

}  // namespace tamrel::py_api
