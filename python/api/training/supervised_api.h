// Registration of supervised training: the trainer over NumPy arrays, and
// the GPU training entry points (which report that no GPU is present).
#pragma once

#include <pybind11/pybind11.h>

namespace tamrel::py_api {

namespace py = pybind11;

// supervised_train, registered among the step-15 trainers.
void bind_supervised_training(py::module_& m);
// cuda_available, cuda_supervised_train, cuda_supervised_train_preencoded.
void bind_gpu_training(py::module_& m);

}  // namespace tamrel::py_api
