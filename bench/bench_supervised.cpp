// Supervised training, one thread against every core in the same run:
//   - encoding the training boards (196 and 244 inputs), positions per
//     second; the two blocks must be identical;
//   - training samples per second per epoch at 196x120 and 244x250, without
//     a benchmark (the pass itself, always on the calling thread) and with a
//     benchmark set scored after every epoch on 1 thread or every core (the
//     trained weights must be identical either way), and that scoring alone.
// The best scores of the two scoring runs may differ in the last bits: the
// strands' partial sums are added in another grouping.
// Each row is the best of three rounds. Ends with a signature line (weights
// checksums) that repeats exactly from run to run on any machine.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/bench_machine.h"
#include "bench/bench_fixtures.h"
#include "bench/bench_positions.h"
#include "engine/board/movegen.h"
#include "engine/nn/network.h"
#include "engine/play/benchmark.h"
#include "engine/training/supervised.h"

using namespace tamrel;
using tamrel::bench::load_average;
using tamrel::bench::seconds_since;

namespace {

constexpr int kSamples = 40000;
constexpr int kEncodeBoards = 200000;
constexpr int kScenarios = 1000;
constexpr int kEpochs = 2;

std::uint64_t g_signature = 0;

std::vector<std::int32_t> board_rows(const std::vector<Board>& boards) {
  std::vector<std::int32_t> rows;
  rows.reserve(boards.size() * 26);
  for (const Board& b : boards) rows.insert(rows.end(), b.begin(), b.end());
  return rows;
}

// Targets that depend on the position, so the network has something to fit.
std::vector<float> targets_for(const std::vector<Board>& boards) {
  std::vector<float> t;
  t.reserve(boards.size() * 5);
  for (const Board& b : boards) {
    const auto [own, opp] = pip_counts(b);
    const float win = 1.0f / (1.0f + static_cast<float>(own) / static_cast<float>(opp > 0 ? opp : 1));
    t.insert(t.end(), {win, 0.2f * win, 0.01f, 0.2f * (1 - win), 0.01f});
  }
  return t;
}

std::uint64_t checksum(const NeuralNetwork& nn) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::vector<float>& v) {
    for (float f : v) {
      std::uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      h = (h ^ bits) * 1099511628211ull;
    }
  };
  mix(nn.hidden_weights());
  mix(nn.output_weights());
  return h;
}

void encode_row(const char* name, const std::vector<std::int32_t>& rows, int n_inputs, int cores) {
  const std::size_t n = rows.size() / 26;
  double best1 = 0, best_n = 0;
  InputBlock one, all;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    one = encode_training_inputs(rows.data(), n, n_inputs, 1);
    best1 = std::max(best1, n / seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    all = encode_training_inputs(rows.data(), n, n_inputs, cores);
    best_n = std::max(best_n, n / seconds_since(t0));
  }
  std::printf("%-40s %10.0f/s %10.0f/s %7.2fx  %6.1f ms  %s\n", name, best1, best_n, best_n / best1,
              1000.0 * n / best1, one == all ? "identical" : "DIFFERENT");
}

struct Run {
  double samples_per_second;
  std::uint64_t weights;
  double best_score;
};

// One training run of kEpochs epochs from the same seeded network; the rate
// counts every sample of every epoch, scoring included.
Run train(const SupervisedTrainConfig& base, const std::vector<BenchmarkScenario>* bench, int score_threads) {
  SupervisedTrainConfig cfg = base;
  cfg.benchmark_scenarios = bench;
  auto nn = make_supervised_network(cfg);
  const auto scorer = make_supervised_scorer(nn, cfg.n_hidden, cfg.seed);
  std::ostringstream quiet;
  const auto t0 = std::chrono::steady_clock::now();
  const SupervisedTrainResult r = supervised_train(cfg, *nn, *scorer, score_threads, quiet);
  const double seconds = seconds_since(t0);
  return {static_cast<double>(cfg.n_samples) * cfg.epochs / seconds, checksum(*nn), r.best_score};
}

void train_rows(const char* name, int n_hidden, int n_inputs, const std::vector<Board>& boards,
                const std::vector<BenchmarkScenario>& bench, int cores) {
  const InputBlock inputs = encode_training_inputs(board_rows(boards).data(), boards.size(), n_inputs, 0);
  const std::vector<float> targets = targets_for(boards);
  SupervisedTrainConfig cfg;
  cfg.n_hidden = n_hidden;
  cfg.n_inputs = n_inputs;
  cfg.alpha = 0.01f;
  cfg.epochs = kEpochs;
  cfg.batch_size = 512;
  cfg.seed = 42;
  cfg.print_interval = 1000;
  cfg.inputs = inputs.data();
  cfg.targets = targets.data();
  cfg.n_samples = static_cast<std::int32_t>(boards.size());

  Run plain{}, one{}, all{};
  for (int round = 0; round < 3; ++round) {
    const Run p = train(cfg, nullptr, 1);
    const Run a = train(cfg, &bench, 1);
    const Run b = train(cfg, &bench, cores);
    if (p.samples_per_second > plain.samples_per_second) plain = p;
    if (a.samples_per_second > one.samples_per_second) one = a;
    if (b.samples_per_second > all.samples_per_second) all = b;
  }
  std::printf("%-40s %10.0f/s %12s\n", name, plain.samples_per_second, "(no scoring)");
  std::printf("%-40s %10.0f/s %10.0f/s %7.2fx  best %.2f  %s\n", "  with benchmark scored every epoch",
              one.samples_per_second, all.samples_per_second, all.samples_per_second / one.samples_per_second,
              one.best_score,
              one.weights == all.weights && one.weights == plain.weights ? "same weights" : "DIFFERENT WEIGHTS");
  g_signature = g_signature * 31 + one.weights;
  g_signature = g_signature * 31 + static_cast<std::uint64_t>(one.best_score * 1e4 + 0.5);

  // The scoring alone, on the network the runs start from.
  auto nn = make_supervised_network(cfg);
  const auto scorer = make_supervised_scorer(nn, cfg.n_hidden, cfg.seed);
  double best1 = 0, best_n = 0, s1 = 0, sn = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    s1 = score_benchmarks(*scorer, bench, 1).score();
    best1 = std::max(best1, bench.size() / seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    sn = score_benchmarks(*scorer, bench, cores).score();
    best_n = std::max(best_n, bench.size() / seconds_since(t0));
  }
  std::printf("%-40s %10.0f/s %10.0f/s %7.2fx  score %.2f (%.2f)\n", "  scoring alone (scenarios per second)", best1,
              best_n, best_n / best1, s1, sn);
}

}  // namespace

int main() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("%d hardware threads, load average %.2f at start\n\n", cores, load_average());

  const std::vector<Board> many = tamrel::bench::seeded_positions(kEncodeBoards, 9090u);
  const std::vector<std::int32_t> rows = board_rows(many);
  std::printf("%-40s %12s %12s %8s  %9s\n", "encoding (positions)", "1 thread", "all cores", "ratio", "1 thread");
  encode_row("196 inputs, 200000 boards", rows, 196, cores);
  encode_row("244 inputs, 200000 boards", rows, 244, cores);

  const std::vector<Board> boards(many.begin(), many.begin() + kSamples);
  const std::vector<BenchmarkScenario> bench = bench::seeded_scenarios(kScenarios);
  std::printf("\n%-40s %12s %12s %8s   (%d samples, %d epochs, %d scenarios)\n", "training (samples per second)",
              "1 thread", "all cores", "ratio", kSamples, kEpochs, kScenarios);
  train_rows("196x120", 120, 196, boards, bench, cores);
  train_rows("244x250", 250, 244, boards, bench, cores);

  std::printf("\nload average %.2f at end\nsignature %016llx\n", load_average(),
              static_cast<unsigned long long>(g_signature));
  return 0;
}
