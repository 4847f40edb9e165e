// Python face of the bearoff strategy: a Strategy that answers bear-offs
// exactly from a BearoffDB and defers to its base elsewhere.
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "python/api/common.h"
#include "python/api/positions/bearoff_api.h"

namespace tamrel::py_api {

void bind_bearoff_strategy(py::module_& /*m*/, BearoffStrategyClass& cls) {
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
}

}  // namespace tamrel::py_api
