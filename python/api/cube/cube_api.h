// Registration operations for cube state, cube decisions and match arithmetic.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/cube/cube.h"

namespace tamrel::py_api {

namespace py = pybind11;

using CubeInfoClass = py::class_<CubeInfo, std::unique_ptr<CubeInfo>>;
using CubeDecisionClass = py::class_<CubeDecision, std::unique_ptr<CubeDecision>>;

void bind_cube_owner(py::module_& m);
void bind_cube_info(py::module_& m, CubeInfoClass& cls);
void bind_cube_analysis(py::module_& m, CubeDecisionClass& cls);
void bind_cube_decisions(py::module_& m);

}  // namespace tamrel::py_api
