// Registration of the bearoff database class.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/bearoff/bearoff_db.h"

namespace tamrel::py_api {

namespace py = pybind11;

using BearoffDBClass = py::class_<BearoffDB, std::shared_ptr<BearoffDB>>;

void bind_bearoff_db(py::module_& m, BearoffDBClass& cls);

}  // namespace tamrel::py_api
