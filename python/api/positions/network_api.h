// Registration operations for the network class and network widening.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/nn/network.h"

namespace tamrel::py_api {

namespace py = pybind11;

using NeuralNetworkClass = py::class_<NeuralNetwork, std::shared_ptr<NeuralNetwork>>;

void bind_neural_network(py::module_& m, NeuralNetworkClass& cls);
void bind_tesauro_conversion(py::module_& m);

}  // namespace tamrel::py_api
