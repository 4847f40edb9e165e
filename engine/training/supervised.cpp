#include "engine/training/supervised.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <new>
#include <numeric>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/board/encoding.h"
#include "engine/eval/nn_strategy.h"
#include "engine/io/memory.h"
#include "engine/io/paths.h"
#include "engine/io/save_checks.h"
#include "engine/parallel/thread_pool.h"
#include "engine/parallel/work_stop.h"
#include "engine/training/save_paths.h"

namespace tamrel {

namespace {

// Rows per task of the parallel encoding: large enough that a task outweighs
// its hand-off, small enough to balance the strands; the encoding asks the
// stop question between them.
constexpr std::size_t kEncodeChunk = PREPARED_ROWS_PER_STOP;

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Formatted on a stream of its own, so the caller's stream keeps whatever
// formatting it had.
void print_epoch(std::ostream& out, int epoch, double loss, double score, double seconds) {
  std::ostringstream line;
  line << std::fixed << "Epoch " << std::setw(4) << epoch << "  loss=" << std::setprecision(6) << loss
       << "  score=" << std::setprecision(2) << score << "  time=" << std::setprecision(1) << seconds << "s\n";
  out << line.str() << std::flush;
}

// A target as the shortest text that reads back as the same float.
std::string target_text(float v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A save path whose reader takes what it is given as one stream (a pipe):
// a network written there again would follow the first, not replace it.
bool given_once(const std::string& path) { return special_file(path) == SpecialFile::PIPE; }

}  // namespace

void check_training_inputs(int n_inputs) {
  if (n_inputs < MIN_TRAINING_INPUTS)
    throw std::invalid_argument("n_inputs must be at least 196, got " + std::to_string(n_inputs));
}

void check_supervised_settings(const SupervisedTrainConfig& cfg) {
  if (cfg.batch_size < 1)
    throw std::invalid_argument("batch_size must be at least 1, got " + std::to_string(cfg.batch_size));
  if (cfg.print_interval == 0) throw std::invalid_argument("print_interval must not be 0");
  if (cfg.n_inputs != TESAURO_INPUTS && cfg.n_inputs != EXTENDED_INPUTS)
    throw std::invalid_argument("n_inputs must be 196 or 244, got " + std::to_string(cfg.n_inputs));
  if (cfg.n_samples < 0)
    throw std::invalid_argument("n_samples must not be negative, got " + std::to_string(cfg.n_samples));
  // No sample, no step: the run would end with its fresh weights as if it
  // had learned them.
  if (cfg.n_samples == 0) throw std::invalid_argument("supervised training needs at least one sample, got none");
  require_plain_path(cfg.weights_path);
  require_plain_path(cfg.save_path);
  if (!std::isfinite(cfg.alpha)) throw std::invalid_argument("alpha must be a finite number");
  if (cfg.targets != nullptr) {
    const std::size_t n = static_cast<std::size_t>(cfg.n_samples);
    for (std::size_t begin = 0; begin < n; begin += PREPARED_ROWS_PER_STOP) {
      stop_point();
      const std::size_t end = std::min(n, begin + PREPARED_ROWS_PER_STOP);
      for (std::size_t k = 5 * begin; k < 5 * end; ++k) {
        const float t = cfg.targets[k];
        if (!std::isfinite(t))
          throw std::invalid_argument("targets must hold finite numbers, got " + std::to_string(t) + " in row " +
                                      std::to_string(k / 5));
        // A network's outputs are probabilities: a target beyond them (an
        // equity in the win column) pulls every step the wrong way.
        if (t < 0.0f || t > 1.0f)
          throw std::invalid_argument("targets must hold probabilities between 0 and 1, got " + target_text(t) +
                                      " in row " + std::to_string(k / 5) + ", column " + std::to_string(k % 5));
      }
    }
  }
}

void check_supervised_save_paths(const SupervisedTrainConfig& cfg) {
  if (cfg.save_path.empty() || cfg.epochs < 1) return;
  std::vector<RunFile> files = {{cfg.save_path, "Failed to save weights: " + cfg.save_path}};
  if (cfg.benchmark_scenarios != nullptr && !cfg.benchmark_scenarios->empty()) {
    const std::string best = cfg.save_path + ".best";
    files.push_back({best, "Failed to save weights: " + best});
  }
  for (const RunFile& f : files) check_keepable(f.path, f.message, WeightsFile::DEVICES_AND_PIPES_TOO);
  check_distinct(files);
}

InputBlock encode_training_inputs(const std::int32_t* boards, std::size_t n, int n_inputs,
                                          int n_threads) {
  check_training_inputs(n_inputs);
  const std::size_t width = static_cast<std::size_t>(n_inputs);
  InputBlock block;
  const std::string what = "the encoded inputs of " + std::to_string(n) + " positions of " +
                           std::to_string(n_inputs) + " inputs";
  if (n > block.max_size() / width) throw std::length_error(what + " exceed the largest possible array");
  const std::size_t bytes = n * width * sizeof(float);
  const std::size_t memory = physical_memory();
  if (memory > 0 && bytes > memory)
    throw std::length_error(what + " (" + std::to_string(bytes) + " bytes) exceed the machine's memory (" +
                            std::to_string(memory) + " bytes)");
  try {
    block.resize(n * width);
  } catch (const std::bad_alloc&) {
    throw std::length_error("cannot allocate " + what + " (" + std::to_string(bytes) + " bytes)");
  }

  float* out = block.data();
  auto encode_rows = [&](std::size_t begin, std::size_t end) {
    Board b;
    for (std::size_t i = begin; i < end; ++i) {
      std::memcpy(b.data(), boards + 26 * i, sizeof b);
      float* row = out + width * i;
      if (n_inputs == EXTENDED_INPUTS) {
        compute_extended_contact_inputs(b, row);
      } else {
        compute_tesauro_inputs(b, row);
        std::fill(row + TESAURO_INPUTS, row + width, 0.0f);
      }
    }
  };

  const std::size_t chunks = (n + kEncodeChunk - 1) / kEncodeChunk;
  const int threads = std::min(resolve_threads(n_threads), resolve_threads(0));
  if (threads <= 1 || chunks <= 1 || chunks > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    for (std::size_t begin = 0; begin < n; begin += kEncodeChunk) {
      stop_point();
      encode_rows(begin, std::min(n, begin + kEncodeChunk));
    }
  } else {
    // The pool asks the stop question between the chunks of each strand.
    multipy_parallel_for(static_cast<int>(chunks), threads, [&](int c) {
      const std::size_t begin = static_cast<std::size_t>(c) * kEncodeChunk;
      encode_rows(begin, std::min(n, begin + kEncodeChunk));
    });
  }
  return block;
}

std::shared_ptr<NeuralNetwork> make_supervised_network(const SupervisedTrainConfig& cfg) {
  return NeuralNetwork::starting(cfg.n_hidden, cfg.n_inputs, 0.1f, cfg.seed, cfg.weights_path, nullptr,
                                 "Failed to load weights: " + cfg.weights_path);
}

std::unique_ptr<Strategy> make_supervised_scorer(const std::shared_ptr<NeuralNetwork>& nn, int n_hidden,
                                                 std::uint32_t seed) {
  if (nn && nn->n_inputs() == EXTENDED_INPUTS) {
    auto race = std::make_shared<NeuralNetwork>(n_hidden, TESAURO_INPUTS, 0.1f, seed);
    return std::make_unique<MultiNNStrategy>(nn, nullptr, std::move(race));
  }
  return std::make_unique<NNStrategy>(nn);
}

SupervisedTrainResult supervised_train(const SupervisedTrainConfig& cfg, NeuralNetwork& nn, const Strategy& scorer,
                                       int score_threads, std::ostream& out) {
  check_supervised_settings(cfg);
  check_supervised_save_paths(cfg);
  if (nn.n_inputs() != cfg.n_inputs)
    throw std::invalid_argument("the network has " + std::to_string(nn.n_inputs()) + " inputs, the data " +
                                std::to_string(cfg.n_inputs));
  const std::size_t n = static_cast<std::size_t>(cfg.n_samples);
  if (n > 0 && (cfg.inputs == nullptr || cfg.targets == nullptr))
    throw std::invalid_argument("supervised training needs inputs and targets for every sample");
  const std::vector<BenchmarkScenario>* bench =
      cfg.benchmark_scenarios && !cfg.benchmark_scenarios->empty() ? cfg.benchmark_scenarios : nullptr;

  const Clock::time_point start = Clock::now();
  SupervisedTrainResult result;
  // The result names a file once it has been written.
  const std::string best_path = cfg.save_path.empty() ? std::string() : cfg.save_path + ".best";
  const auto save_weights = [&] {
    save_weights_or_throw(nn, cfg.save_path);
    result.weights_path = cfg.save_path;
  };
  // A pipe's reader takes what it is given as one file: it gets one
  // network, at the end (the last epoch's, the best one's).
  const bool weights_once = !cfg.save_path.empty() && given_once(cfg.save_path);
  const bool best_once = !best_path.empty() && bench != nullptr && given_once(best_path);
  std::string best_image;

  // The shuffle moves indices, never rows of the encoded block.
  std::vector<std::int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 rng(cfg.seed);
  const std::size_t width = static_cast<std::size_t>(cfg.n_inputs);
  const std::size_t batch = static_cast<std::size_t>(cfg.batch_size);

  for (int e = 0; e < cfg.epochs; ++e) {
    std::shuffle(order.begin(), order.end(), rng);
    double loss = 0.0;
    // Groups only cut the pass into pieces: every sample gets its own update
    // in shuffled order, so batch_size never changes the weights.
    for (std::size_t begin = 0; begin < n; begin += std::min(batch, n - begin)) {
      const std::size_t end = begin + std::min(batch, n - begin);
      stop_point();
      for (std::size_t k = begin; k < end; ++k) {
        const std::size_t j = static_cast<std::size_t>(order[k]);
        const Probs y = nn.forward_with_gradients(cfg.inputs + width * j);
        Probs t;
        std::memcpy(t.data(), cfg.targets + 5 * j, sizeof t);
        nn.td_update(t, cfg.alpha);
        for (int o = 0; o < 5; ++o) {
          const float d = y[o] - t[o];
          const float sq = d * d;
          loss += static_cast<double>(sq);
        }
      }
    }
    const Clock::time_point epoch_end = Clock::now();

    const double score = bench ? score_benchmarks(scorer, *bench, score_threads).score() : -1.0;
    const bool reported = e % cfg.print_interval == 0 || e == cfg.epochs - 1;
    if (reported)
      print_epoch(out, e, loss / static_cast<double>(n), score, seconds_between(start, epoch_end));
    if (score >= 0.0 && score < result.best_score) {
      if (best_once) {
        best_image = nn.weights_image();
      } else if (!best_path.empty()) {
        save_weights_or_throw(nn, best_path);
        result.best_weights_path = best_path;
      }
      result.best_score = score;
      result.best_epoch = e;
    }
    if (reported && !cfg.save_path.empty() && !weights_once) save_weights();
    result.epochs_completed = e + 1;
  }
  if (best_once && !best_image.empty()) {
    save_image_or_throw(best_image, best_path);
    result.best_weights_path = best_path;
  }
  if (weights_once && cfg.epochs > 0) save_weights();
  result.total_seconds = seconds_between(start, Clock::now());
  return result;
}

}  // namespace tamrel
