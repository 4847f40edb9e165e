// Registration of the abstract evaluator class.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/eval/strategy.h"

namespace tamrel::py_api {

namespace py = pybind11;

using StrategyClass = py::class_<Strategy, std::shared_ptr<Strategy>>;

void bind_strategy(py::module_& m, StrategyClass& cls);

}  // namespace tamrel::py_api
