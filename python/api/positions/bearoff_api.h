// Registration of the bearoff database and bearoff strategy classes.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/bearoff/bearoff_db.h"
#include "engine/bearoff/bearoff_strategy.h"
#include "engine/eval/strategy.h"

namespace tamrel::py_api {

namespace py = pybind11;

using BearoffDBClass = py::class_<BearoffDB, std::shared_ptr<BearoffDB>>;
using BearoffStrategyClass = py::class_<BearoffStrategy, Strategy, std::shared_ptr<BearoffStrategy>>;

// Adds to cls the constructor, file load and save, generation, the exact lookups and the index
// mapping; m goes unused.
void bind_bearoff_db(py::module_& m, BearoffDBClass& cls);
// Adds the strategy's constructor to cls, and to m the function that attaches a database to a
// multi-ply search.
void bind_bearoff_strategy(py::module_& m, BearoffStrategyClass& cls);

}  // namespace tamrel::py_api
