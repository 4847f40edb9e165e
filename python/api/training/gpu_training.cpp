// Python face of the GPU training entry points. The arguments are checked
// and converted in full and the configuration filled as a real back end
// would need it; the engine then answers that no GPU is present.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/training/gpu_trainer.h"
#include "python/api/caller_conversions.h"
#include "python/api/native_work.h"
#include "python/api/play/play_api.h"
#include "python/api/training/supervised_api.h"
#include "python/api/training/training_arrays.h"

namespace tamrel::py_api {

namespace {

// The arrays, the encoded block and the scenario set stay alive until the
// trainer returns; it must not call into Python. Without a GPU it reads
// none of them: a back end that trains would read targets, inputs and
// sample weights that other threads may write meanwhile, so it must first
// copy and check them, as supervised_train does.
py::dict run_trainer(const SupervisedTrainConfig& cfg) {
  SupervisedTrainResult r;
  {
    WithoutLock release(Work::LONG);
    r = cuda_supervised_train(cfg);
  }
  py::dict d;
  d["best_score"] = r.best_score;
  d["best_epoch"] = r.best_epoch;
  d["epochs_completed"] = r.epochs_completed;
  d["total_seconds"] = r.total_seconds;
  d["weights_path"] = r.weights_path;
  d["best_weights_path"] = r.best_weights_path;
  return d;
}

// Formatted on a stream of its own, so std::cout keeps its formatting.
void print_banner(std::size_t n, const SupervisedSettings& s, const std::string& label, bool weighted) {
  std::ostringstream line;
  line << "Pre-encoded " << n << " positions (" << s.n_inputs << " inputs each)"
       << "  hidden=" << s.n_hidden << "  alpha=" << s.alpha << "  batch=" << s.batch_size << "  seed=" << s.seed;
  if (!label.empty()) line << "  [" << label << "]";
  if (weighted) line << "  (sample weights enabled)";
  line << '\n';
  std::cout << line.str() << std::flush;
}

}  // namespace

#define TAMREL_GPU_KEYWORDS                                                                                    \
  py::arg("weights_path") = std::string(), py::arg("n_hidden") = 120, py::arg("n_inputs") = 196,            \
      py::arg("alpha") = 1.0f, py::arg("epochs") = 100, py::arg("batch_size") = 4096, py::arg("seed") = 42u, \
      py::arg("print_interval") = 1, py::arg("save_path") = std::string(),                                  \
      py::arg("benchmark_scenarios") = py::none(), py::arg("sample_weights") = py::none(),                  \
      py::arg("label") = std::string()

void bind_gpu_training(py::module_& m) {
  m.def("cuda_available", &cuda_available, "Check if CUDA GPU is available");

  m.def(
      "cuda_supervised_train",
      [](const BoardBatch& boards, const FloatBlock& targets, const std::string& weights_path, int n_hidden,
         int n_inputs, float alpha, int epochs, int batch_size, std::uint32_t seed, int print_interval,
         const std::string& save_path, const std::shared_ptr<ScenarioSet>& benchmark_scenarios,
         const py::object& sample_weights, const std::string& label) {
        const SupervisedSettings s{
            weights_path, n_hidden, n_inputs, alpha, epochs, batch_size, seed, print_interval, save_path};
        // Checked and encoded as supervised_train's samples are: long work
        // with the lock kept, asking the stop question between blocks.
        std::optional<FloatBlock> weights;
        SupervisedTrainConfig cfg = supervised_config(s);
        InputBlock inputs;
        std::size_t n = 0;
        {
          const HeldLockCall preparing(Work::LONG);
          const BoardRows rows = checked_rows(boards, targets);
          n = rows.n;
          weights = checked_sample_weights(sample_weights, n);
          check_training_paths(weights_path, save_path);
          cfg.n_samples = sample_count(n);
          inputs = encode_training_inputs(rows.data(), n, n_inputs, 0);
        }
        print_banner(n, s, label, weights.has_value());

        const BorrowedScenarios scenarios(benchmark_scenarios.get());
        cfg.inputs = inputs.data();
        cfg.targets = targets.data();
        cfg.sample_weights = weights ? weights->data() : nullptr;
        cfg.benchmark_scenarios = scenarios.get();
        return run_trainer(cfg);
      },
      py::arg("boards"), py::arg("targets"), TAMREL_GPU_KEYWORDS, "Run GPU-accelerated supervised learning training");

  m.def(
      "cuda_supervised_train_preencoded",
      [](const FloatBlock& inputs, const FloatBlock& targets, const std::string& weights_path, int n_hidden,
         int n_inputs, float alpha, int epochs, int batch_size, std::uint32_t seed, int print_interval,
         const std::string& save_path, const std::shared_ptr<ScenarioSet>& benchmark_scenarios,
         const py::object& sample_weights, const std::string& /*label*/) {
        const SupervisedSettings s{
            weights_path, n_hidden, n_inputs, alpha, epochs, batch_size, seed, print_interval, save_path};
        if (inputs.ndim() != 2) throw std::runtime_error("inputs must be 2D array [N, n_inputs]");
        if (targets.ndim() != 2 || targets.shape(1) != 5) throw std::runtime_error("targets must be shape [N, 5]");
        if (inputs.shape(1) != n_inputs) throw std::runtime_error("inputs dim 1 must match n_inputs");
        if (targets.shape(0) != inputs.shape(0)) throw std::runtime_error("inputs and targets must have same N");
        const std::size_t n = static_cast<std::size_t>(inputs.shape(0));
        const std::optional<FloatBlock> weights = checked_sample_weights(sample_weights, n);
        check_training_paths(weights_path, save_path);
        SupervisedTrainConfig cfg = supervised_config(s);
        cfg.n_samples = sample_count(n);

        const BorrowedScenarios scenarios(benchmark_scenarios.get());
        cfg.inputs = inputs.data();  // the caller's own block, not a copy
        cfg.targets = targets.data();
        cfg.sample_weights = weights ? weights->data() : nullptr;
        cfg.benchmark_scenarios = scenarios.get();
        return run_trainer(cfg);
      },
      py::arg("inputs"), py::arg("targets"), TAMREL_GPU_KEYWORDS,
      "GPU SL training with pre-encoded float inputs (skips CPU encoding)");
}

#undef TAMREL_GPU_KEYWORDS

}  // namespace tamrel::py_api
