// Registration operations for the linear evaluator and the network strategies.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/eval/nn_strategy.h"
#include "engine/eval/pubeval.h"

namespace tamrel::py_api {

namespace py = pybind11;

using PubEvalClass = py::class_<PubEval, std::unique_ptr<PubEval>>;

void bind_pubeval_weights(py::module_& m);
void bind_pubeval(py::module_& m, PubEvalClass& cls);

// The network strategies are held solely by their Python objects and have no
// Python base: natively they are Strategies, in Python they are not.
using NNStrategyClass = py::class_<NNStrategy, std::unique_ptr<NNStrategy>>;
using MultiNNStrategyClass = py::class_<MultiNNStrategy, std::unique_ptr<MultiNNStrategy>>;

void bind_nn_strategy(py::module_& m, NNStrategyClass& cls);
void bind_multi_nn_strategy(py::module_& m, MultiNNStrategyClass& cls);

}  // namespace tamrel::py_api
