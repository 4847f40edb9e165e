// Registration operations for the evaluator classes.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/eval/pubeval.h"

namespace tamrel::py_api {

namespace py = pybind11;

using PubEvalClass = py::class_<PubEval, std::unique_ptr<PubEval>>;

void bind_pubeval_weights(py::module_& m);
void bind_pubeval(py::module_& m, PubEvalClass& cls);

}  // namespace tamrel::py_api
