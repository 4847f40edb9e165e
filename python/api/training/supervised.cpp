// Python face of the supervised trainer over NumPy arrays. Everything that
// can fail on the arguments (shapes, settings, the starting weights, a save
// path no save could write, the size of the encoded block, in this order)
// fails before any training or file writing; the starting weights are read,
// and the epochs run, without the interpreter lock. The checks and the
// encoding keep it, and stop for Ctrl-C and the exit between blocks of rows.
// Nothing after the checks reads the caller's arrays (the lock is let go
// for the starting weights and the epochs): the boards are encoded from
// the call's own checked copy (checked_rows), and the epochs train on its
// checked copy of the targets.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/training/supervised.h"
#include "python/api/caller_conversions.h"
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
        // The samples are checked and encoded with the lock kept, as long
        // work (a second or more for millions of samples) that asks the stop
        // question between blocks of rows, so that Ctrl-C and the exit stop
        // it as they stop the epochs. The starting weights are read inside
        // it without the lock (a read can block).
        SupervisedTrainConfig cfg = supervised_config(
            {weights_path, n_hidden, n_inputs, alpha, epochs, batch_size, seed, print_interval, save_path});
        std::optional<BorrowedScenarios> scenarios;
        std::shared_ptr<NeuralNetwork> nn;
        InputBlock inputs;
        std::vector<float> kept;  // the targets checked, then trained on
        std::unique_ptr<Strategy> scorer;
        {
          const HeldLockCall preparing(Work::LONG);
          const BoardRows rows = checked_rows(boards, targets);
          cfg.n_samples = sample_count(rows.n);
          kept = kept_targets(targets);
          cfg.targets = kept.data();
          check_training_paths(weights_path, save_path);
          check_supervised_settings(cfg);
          scenarios.emplace(benchmark_scenarios.get());
          cfg.benchmark_scenarios = scenarios->get();

          nn = short_work_without_lock([&] { return make_supervised_network(cfg); });
          // A save path no save could write is refused now, not after the
          // first epoch, nor before the starting weights have loaded:
          // starting weights that do not load are what such a call reports.
          check_supervised_save_paths(cfg);
          inputs = encode_training_inputs(rows.data(), rows.n, n_inputs, 0);
          scorer = make_supervised_scorer(nn, n_hidden, seed);
        }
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
        // Only files the run wrote: no ".best" without a benchmark, nothing
        // without an epoch.
        if (!r.weights_path.empty()) d["weights_path"] = r.weights_path;
        if (!r.best_weights_path.empty()) d["best_weights_path"] = r.best_weights_path;
        return d;
      },
      py::arg("boards"), py::arg("targets"), py::arg("weights_path") = std::string(), py::arg("n_hidden") = 120,
      py::arg("n_inputs") = 196, py::arg("alpha") = 0.01f, py::arg("epochs") = 100, py::arg("batch_size") = 512,
      py::arg("seed") = 42u, py::arg("print_interval") = 1, py::arg("save_path") = std::string(),
      py::arg("benchmark_scenarios") = py::none(), "Run supervised learning training");
}

}  // namespace tamrel::py_api
