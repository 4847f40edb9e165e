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

// Cubeful N-ply functions over strategy objects and their counters.
void bind_cubeful_nply(py::module_& m);          // step 35, overloads for the plan strategies
void bind_unified_cubeful_nply(py::module_& m);  // step 52, overloads for any Strategy
// Cube decisions with strategies built from weights files.
void bind_pair_cube_decisions(py::module_& m);      // step 35
void bind_strategy_cube_decisions(py::module_& m);  // step 37
void bind_unified_cube_decisions(py::module_& m);   // step 52
// Step 52: the unified cubeful functions, then the unified decisions.
void bind_unified_cube_analysis(py::module_& m);

}  // namespace tamrel::py_api
