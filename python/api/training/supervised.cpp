// Python face of the supervised trainer over NumPy arrays. Everything that
// can fail on the arguments (shapes, settings, the starting weights, a save
// path no save could write, the size of the encoded block, in this order)
// fails before any training or file writing; the starting weights are read,
// and the epochs run, without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/training/supervised.h"
#include "python/api/native_work.h"
#include "python/api/play/play_api.h"
#include "python/api/training/supervised_api.h"
#include "python/api/training/training_arrays.h"

namespace tamrel::py_api {

void bind_supervised_training(py::module_& m) {
  m.def(
      "supervised_train",
      [](const BoardBatch& boards, const FloatBlock& targets, const std::string& weights_path, int n_hidden,
         int n_inputs, float alpha, int epochs, int batch_size, std::uint32_t seed, int print_interval,
         const std::string& save_path, const std::shared_ptr<ScenarioSet>& benchmark_scenarios) {
        const BoardRows rows = checked_rows(boards, targets);
        const std::size_t n = rows.n;
        SupervisedTrainConfig cfg = supervised_config(
            {weights_path, n_hidden, n_inputs, alpha, epochs, batch_size, seed, print_interval, save_path});
        cfg.n_samples = sample_count(n);
        cfg.targets = targets.data();
        check_training_paths(weights_path, save_path);
        check_supervised_settings(cfg);
        const BorrowedScenarios scenarios(benchmark_scenarios.get());
        cfg.benchmark_scenarios = scenarios.get();

        // Its starting weights are read without the lock (a read can block).
        const std::shared_ptr<NeuralNetwork> nn = short_work_without_lock([&] { return make_supervised_network(cfg); });
        // A save path no save could write is refused now, not after the
        // first epoch, nor before the starting weights have loaded: starting
        // weights that do not load are what such a call reports.
        check_supervised_save_paths(cfg);
        const InputBlock inputs = encode_training_inputs(rows.data(), n, n_inputs, 0);
        const std::unique_ptr<Strategy> scorer = make_supervised_scorer(nn, n_hidden, seed);
        cfg.inputs = inputs.data();

        SupervisedTrainResult r;
        {
          WithoutLock release(Work::LONG);
          r = supervised_train(cfg, *nn, *scorer, 0, std::cout);
        }
        py::dict d;
        d["best_score"] = r.best_score;
        d["epochs"] = r.epochs_completed;  // what was done: 0 for a negative count
        d["total_seconds"] = r.total_seconds;
        if (!save_path.empty()) {
          d["weights_path"] = r.weights_path;
          d["best_weights_path"] = r.best_weights_path;
        }
        return d;
      },
      py::arg("boards"), py::arg("targets"), py::arg("weights_path") = std::string(), py::arg("n_hidden") = 120,
      py::arg("n_inputs") = 196, py::arg("alpha") = 0.01f, py::arg("epochs") = 100, py::arg("batch_size") = 512,
      py::arg("seed") = 42u, py::arg("print_interval") = 1, py::arg("save_path") = std::string(),
      py::arg("benchmark_scenarios") = py::none(), "Run supervised learning training");
}

}  // namespace tamrel::py_api
