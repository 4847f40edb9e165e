// Python face of the bearoff strategy: a Strategy that answers bear-offs
// exactly from a BearoffDB and defers to its base elsewhere.
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "engine/search/multiply_strategy.h"
#include "python/api/common.h"
#include "python/api/positions/bearoff_api.h"

namespace tamrel::py_api {

void bind_bearoff_strategy(py::module_& m, BearoffStrategyClass& cls) {
  // The engine strategy reaches the database through a plain pointer, so the
  // Python object keeps the database object alive (argument 3 by argument 1).
  cls.def(py::init([](std::shared_ptr<Strategy> base, const BearoffDB* db) {
            // None arrives as an empty owner or a null pointer; the wrapper
            // would dereference either on its first evaluation.
            require_object(base, "BearoffStrategy requires a base Strategy, not None");
            require_object(db, "BearoffStrategy requires a BearoffDB, not None");
            return std::make_shared<BearoffStrategy>(std::move(base), db);
          }),
          py::arg("base"), py::arg("db"), py::keep_alive<1, 3>());

  // The search holds the database by plain pointer too, so the strategy's
  // Python object keeps it alive (argument 2 by argument 1); None detaches.
  m.def(
      "multipy_set_bearoff_db",
      [](MultiPlyStrategy& strategy, const BearoffDB* db) { strategy.set_bearoff_db(db); }, py::arg("strategy"),
      py::arg("db"), py::keep_alive<1, 2>(), "Set bearoff DB on a MultiPlyStrategy for exact bearoff evaluation");
}

}  // namespace tamrel::py_api
