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
  // The engine strategy keeps a share of the database: it stays alive as long
  // as the strategy does, also inside other strategies after the Python
  // objects of both are gone.
  cls.def(py::init([](std::shared_ptr<Strategy> base, const BearoffDB* db) {
            // None arrives as an empty owner or a null pointer; the wrapper
            // would dereference either on its first evaluation.
            require_object(base, "BearoffStrategy requires a base Strategy, not None");
            require_object(db, "BearoffStrategy requires a BearoffDB, not None");
            return std::make_shared<BearoffStrategy>(std::move(base), python_share(db));
          }),
          py::arg("base"), py::arg("db"));

  // The search, and the wrappers it puts around its evaluators, keep a share
  // of the database likewise; None detaches the search's own shortcut.
  m.def(
      "multipy_set_bearoff_db",
      [](MultiPlyStrategy& strategy, const BearoffDB* db) { strategy.set_bearoff_db(python_share(db)); },
      py::arg("strategy"), py::arg("db"), "Set bearoff DB on a MultiPlyStrategy for exact bearoff evaluation");
}

}  // namespace tamrel::py_api
