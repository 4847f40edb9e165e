// 1-ply best-move choices per second: the linear evaluator, the one-network
// strategy (196x120, and 244x120 for comparison) and the three-network
// strategy (contact and crashed 244x120, race 196x120), each choosing among
// the candidates of one seeded roll for every seeded position. Candidate
// lists are generated beforehand; move generation alone is timed on its own
// line. The one-network strategy is also timed through the inherited
// candidate-by-candidate choice, to show what its batch pass saves.
// Networks carry random weights: speed does not depend on their values.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_positions.h"
#include "engine/board/movegen.h"
#include "engine/nn/network.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pubeval.h"

using namespace tamrel;

namespace {

struct Choice {
  Board pre;
  std::vector<Board> candidates;
};

// Runs fn over every choice until at least min_seconds have passed; returns
// choices per second of the best of three such runs.
double rate(const std::vector<Choice>& choices, const std::function<int(const Choice&)>& fn, long long& sink,
            double min_seconds = 0.6) {
  double best = 0.0;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    long long done = 0;
    double elapsed = 0.0;
    do {
      for (const Choice& c : choices) sink += fn(c);
      done += static_cast<long long>(choices.size());
      elapsed = bench::seconds_since(t0);
    } while (elapsed < min_seconds);
    best = std::max(best, static_cast<double>(done) / elapsed);
  }
  return best;
}

std::shared_ptr<NeuralNetwork> net(int n_hidden, int n_inputs, unsigned seed) {
  return std::make_shared<NeuralNetwork>(n_hidden, n_inputs, 0.1f, seed);
}

}  // namespace

int main() {
  const auto positions = bench::seeded_positions(4000);
  const auto rolls = bench::seeded_rolls(positions.size());
  std::vector<Choice> choices(positions.size());
  long long total_candidates = 0, over_32 = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    choices[i].pre = positions[i];
    possible_boards(positions[i], rolls[i].first, rolls[i].second, choices[i].candidates);
    total_candidates += static_cast<long long>(choices[i].candidates.size());
    over_32 += choices[i].candidates.size() > 32;
  }
  std::printf("positions %zu, candidates per choice %.2f, lists over 32 candidates %lld\n", choices.size(),
              static_cast<double>(total_candidates) / static_cast<double>(choices.size()), over_32);

  long long sink = 0;
  std::vector<Board> scratch;
  const double gen = rate(
      choices,
      [&](const Choice& c) {
        const std::size_t i = static_cast<std::size_t>(&c - choices.data());
        possible_boards(c.pre, rolls[i].first, rolls[i].second, scratch);
        return static_cast<int>(scratch.size());
      },
      sink);
  std::printf("%-40s %12.0f /s\n", "move generation only", gen);

  const PubEval pubeval;
  const NNStrategy nn196(net(120, 196, 1));
  const NNStrategy nn244(net(120, 244, 2));
  const MultiNNStrategy multi(net(120, 244, 3), net(120, 244, 4), net(120, 196, 5));

  struct Row {
    const char* name;
    std::function<int(const Choice&)> fn;
  };
  const std::vector<Row> rows = {
      {"PubEval (TESAURO)", [&](const Choice& c) { return pubeval.best_move_index(c.candidates, c.pre); }},
      {"NNStrategy 196x120", [&](const Choice& c) { return nn196.best_move_index(c.candidates, c.pre); }},
      {"NNStrategy 196x120, one by one",
       [&](const Choice& c) { return nn196.Strategy::best_move_index(c.candidates, is_race(c.pre)); }},
      {"NNStrategy 244x120", [&](const Choice& c) { return nn244.best_move_index(c.candidates, c.pre); }},
      {"MultiNNStrategy 244x120/244x120/196x120",
       [&](const Choice& c) { return multi.best_move_index(c.candidates, c.pre); }},
  };
  for (const Row& r : rows) {
    const double per_s = rate(choices, r.fn, sink);
    std::printf("%-40s %12.0f choices/s %12.0f candidates/s\n", r.name, per_s,
                per_s * static_cast<double>(total_candidates) / static_cast<double>(choices.size()));
  }
  std::printf("(checksum %lld)\n", sink);
  return 0;
}
