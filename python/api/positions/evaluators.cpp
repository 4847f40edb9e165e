// Python face of the evaluator classes.
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "python/api/common.h"
#include "python/api/positions/evaluators_api.h"

namespace tamrel::py_api {

void bind_pubeval_weights(py::module_& m) {
  // The two weight sources become a Python enum, which is the type of the evaluator constructor's
  // argument.
  py::enum_<PubEval::WeightSource>(m, "PubEvalWeights")
      .value("TESAURO", PubEval::WeightSource::TESAURO)
      .value("LISTNET", PubEval::WeightSource::LISTNET);
}

void bind_pubeval(py::module_& /*m*/, PubEvalClass& cls) {
  // The chosen source is checked before the evaluator is built, so a refused value creates no
  // evaluator; TESAURO is used when none is given.
  cls.def(py::init([](PubEval::WeightSource weights) {
            check_pubeval_weights(weights);
            return std::make_unique<PubEval>(weights);
          }),
          py::arg("weights") = PubEval::WeightSource::TESAURO);
}

}  // namespace tamrel::py_api
