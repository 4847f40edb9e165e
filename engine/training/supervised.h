// Supervised training of one network from labelled positions: every
// position is encoded once, then each epoch shuffles the sample order and
// takes one gradient step per sample towards its target probabilities,
// optionally scores the network on a benchmark set, and reports and saves.
//
// Threads: the epochs run on the calling thread, which owns the network for
// the whole run; only the benchmark scoring (and the encoding, when asked)
// spreads over the worker pool. Nothing here calls into Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/eval/strategy.h"
#include "engine/nn/network.h"
#include "engine/play/benchmark.h"

namespace tamrel {

// The settings and borrowed data of one run; the arrays belong to the
// caller and must outlive the call, unchanged: the targets are checked
// once, before the epochs (a Python binding passes copies it owns).
struct SupervisedTrainConfig {
  std::int32_t n_hidden = 120;
  std::int32_t n_inputs = 196;
  float alpha = 0.01f;
  std::int32_t epochs = 100;
  std::int32_t batch_size = 512;
  std::uint32_t seed = 42;
  std::string weights_path;  // start from this file; empty: fresh weights
  std::string save_path;     // written at reported epochs; empty: nowhere
  std::int32_t print_interval = 1;
  const float* inputs = nullptr;          // n_samples rows of n_inputs
  const float* targets = nullptr;         // n_samples rows of 5 Probs
  const float* sample_weights = nullptr;  // n_samples, or null
  std::int32_t n_samples = 0;
  const std::vector<BenchmarkScenario>* benchmark_scenarios = nullptr;  // null: no scoring
};

struct SupervisedTrainResult {
  double best_score = 1e9;
  std::int32_t best_epoch = -1;
  std::int32_t epochs_completed = 0;
  double total_seconds = 0.0;
  std::string weights_path;
  std::string best_weights_path;
};

// Leaves new elements unwritten, so that the encoding writes every float of
// a large block exactly once, and its threads rather than one zero-filling
// pass are the first to touch the block's pages.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Encoded positions, row after row.
using InputBlock = std::vector<float, NoInitAllocator<float>>;

// Samples checked or encoded between two stop questions (stop_point) while
// a run is prepared: its preparation (a second for millions of samples, with
// the Python module's interpreter lock kept) stops for Ctrl-C and the exit
// as its epochs do, between groups of a similar size.
inline constexpr std::size_t PREPARED_ROWS_PER_STOP = 256;

// The row of the encoded block that the encodings fill: 244 selects the
// extended contact encoding; any other count of at least 196 takes the
// 196-input encoding followed by zeros.
inline constexpr int MIN_TRAINING_INPUTS = 196;

// Throws std::invalid_argument unless n_inputs >= 196: a shorter row cannot
// hold the encoding.
void check_training_inputs(int n_inputs);

// Rejects, with std::invalid_argument, what would make the loop misbehave
// or leave nothing learnt: batch_size below 1 (the pass would not advance),
// print_interval 0 (the report test divides by it), n_inputs other than 196
// or 244 (the scoring strategies encode only those), no sample at all, a
// path with a NUL character, a NaN or infinite alpha, and, when targets are
// set, a target that is NaN or infinite (either would fill the weights with
// NaN) or outside [0, 1] (no probability), naming its row. Reads no other
// array. Asks the stop question between blocks of PREPARED_ROWS_PER_STOP
// targets.
void check_supervised_settings(const SupervisedTrainConfig& cfg);

// Refuses, before the first epoch, a save path that no save could write, or
// where a save could destroy the last one (check_keepable, save_paths.h:
// the save tried as it will meet the path, the rename included; a device
// or a pipe is left to the save, a socket refused), and a save path and its
// ".best" twin that end at one file (check_distinct), with the failed
// save's own error: ExplainedError "Failed to save weights: <path>", the
// reason beside it. Only files the run will write are checked: save_path
// when an epoch runs, and its ".best" twin when a benchmark is scored too.
// Called once the starting weights have loaded, so that weights that do
// not load are what a run reports, whatever its save path.
void check_supervised_save_paths(const SupervisedTrainConfig& cfg);

// n boards (rows of 26 ints) encoded into n rows of n_inputs floats, every
// float written (the padding after a 196-input encoding is zero). The size
// is computed in 64 bits; a block that cannot be allocated (beyond any
// array, beyond the machine's physical memory, or refused by the allocator)
// throws std::length_error before anything is read. n_threads <= 0 means every
// core; rows are independent, so the thread count changes only speed. Asks
// the stop question between blocks of PREPARED_ROWS_PER_STOP rows.
InputBlock encode_training_inputs(const std::int32_t* boards, std::size_t n, int n_inputs,
                                          int n_threads);

// NeuralNetwork(n_hidden, n_inputs, 0.1, seed), or the network of
// weights_path when that is set (NeuralNetwork::starting); "Failed to load
// weights: <path>" (ExplainedError, with the file's fault as its reason)
// when the file does not load.
std::shared_ptr<NeuralNetwork> make_supervised_network(const SupervisedTrainConfig& cfg);

// The strategy that scores the network being trained, sharing it: for 244
// inputs the trained network for contact and crashed positions with a
// fresh, never-trained 196-input race network (n_hidden, seed); otherwise
// the trained network alone.
std::unique_ptr<Strategy> make_supervised_scorer(const std::shared_ptr<NeuralNetwork>& nn, int n_hidden,
                                                 std::uint32_t seed);

// Runs the epochs on nn (cfg.inputs encoded for it) and returns the summary:
// best_score and best_epoch of the benchmark (1e9 and -1 without one),
// epochs_completed, total_seconds, and save_path and its ".best" twin each
// once it has been written (empty otherwise). Reported epochs print one
// line to out. Weights files are replaced through a temporary file in
// their directory, so a run stopped while saving leaves the last complete
// file; a device is written at every save; a pipe, whose reader takes what
// it is given as one stream, is given one network, once, after the last
// epoch (the last epoch's for save_path, the best one for its twin). A
// save path that no save could write is refused before the first epoch
// (check_supervised_save_paths); a weights file that cannot be written all
// the same throws std::runtime_error "Failed to save weights: <path>" at
// once, so a run never ends as a success with nothing saved.
// score_threads as for score_benchmarks. sample_weights is not read.
SupervisedTrainResult supervised_train(const SupervisedTrainConfig& cfg, NeuralNetwork& nn, const Strategy& scorer,
                                       int score_threads, std::ostream& out);

}  // namespace tamrel
