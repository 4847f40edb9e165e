// One-ply move choices per second of the network strategies that pick a
// network per roll: five game-plan networks, seventeen plan-pair networks,
// and 21 networks with blended backgames. The baseline, in the same run, is
// NNStrategy over one 244-input network of the same hidden size, which
// scores every candidate of a choice with one batch pass.
//
// Each strategy is timed twice over the same choices: best_move_index
// (candidates, pre-move) runs one full pass per candidate; the batch
// operation batch_evaluate_candidates_equity runs one full pass and
// incremental passes over the changed inputs (the first step of a search).
// Positions are the seeded set, one seeded random roll each; move
// generation is done before timing. The cost of the 244-input encoding
// alone is printed for scale, one candidate at a time and as the rows of
// each choice (how the strategies encode them).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_fixtures.h"
#include "bench/bench_positions.h"
#include "engine/board/encoding.h"
#include "engine/board/movegen.h"
#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/nn/network.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pair_strategy.h"

using namespace tamrel;

namespace {

struct Choice {
  Board pre;
  std::vector<Board> candidates;
};

std::vector<Choice> build_choices(int n) {
  const auto positions = bench::seeded_positions(n);
  const auto rolls = bench::seeded_rolls(positions.size());
  std::vector<Choice> out;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    Choice c{positions[i], possible_boards(positions[i], rolls[i].first, rolls[i].second)};
    out.push_back(std::move(c));
  }
  return out;
}

volatile long long g_sink;

template <class F>
double choices_per_second(const std::vector<Choice>& choices, F choose, double min_secs = 0.5) {
  long long s = 0;
  for (const Choice& c : choices) s += choose(c);  // warm-up
  long long done = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double secs = 0;
  do {
    for (const Choice& c : choices) s += choose(c);
    done += static_cast<long long>(choices.size());
    secs = bench::seconds_since(t0);
  } while (secs < min_secs);
  g_sink = s;
  return static_cast<double>(done) / secs;
}

void run(const std::vector<Choice>& choices, int n_hidden) {
  std::size_t candidates = 0;
  for (const Choice& c : choices) candidates += c.candidates.size();
  std::printf("\nhidden units %d; %zu choices, %.1f candidates per choice\n", n_hidden, choices.size(),
              static_cast<double>(candidates) / static_cast<double>(choices.size()));
  std::printf("%-36s %14s %16s %10s\n", "strategy / operation", "choices/s", "candidates/s", "vs base");

  const NNStrategy base(std::make_shared<NeuralNetwork>(n_hidden, EXTENDED_INPUTS, 0.1f, 42u));
  const double base_rate =
      choices_per_second(choices, [&](const Choice& c) { return base.best_move_index(c.candidates, c.pre); });
  const double per_choice = static_cast<double>(candidates) / static_cast<double>(choices.size());
  auto line = [&](const char* name, double r) {
    std::printf("%-36s %14.0f %16.0f %9.2fx\n", name, r, r * per_choice, r / base_rate);
  };
  line("NNStrategy, 244 inputs (baseline)", base_rate);
  // What the 244-input encoding alone costs, for scale.
  const double enc_rate = choices_per_second(choices, [](const Choice& c) {
    alignas(32) float x[EXTENDED_INPUTS];
    long long s = 0;
    for (const Board& b : c.candidates) {
      compute_extended_contact_inputs(b, x);
      s += x[100] > 0.5f;
    }
    return static_cast<int>(s);
  });
  line("(encoding alone, 244 inputs)", enc_rate);
  std::vector<float> rows;
  std::vector<const Board*> pointers;
  const double rows_rate = choices_per_second(choices, [&](const Choice& c) {
    rows.resize(c.candidates.size() * EXTENDED_INPUTS);
    pointers.clear();
    for (const Board& b : c.candidates) pointers.push_back(&b);
    compute_extended_contact_inputs_rows(pointers.data(), static_cast<int>(pointers.size()), rows.data());
    return static_cast<int>(rows[100] > 0.5f);
  });
  line("(encoding alone, 244 inputs as rows)", rows_rate);

  const bench::PlanStrategies plans(n_hidden, "/tmp/tamrel_bench_gameplan_" + std::to_string(n_hidden) + "_");
  const GamePlanStrategy& five = plans.five;
  const GamePlanPairStrategy& pair = plans.pair;
  const BackgameAwarePairStrategy& backgame = plans.backgame;

  const std::vector<std::pair<const char*, const Strategy*>> strategies = {
      {"5 networks", &five}, {"17 networks", &pair}, {"21 networks", &backgame}};
  std::vector<double> eq;
  for (const auto& [name, s] : strategies) {
    const double seq =
        choices_per_second(choices, [&](const Choice& c) { return s->best_move_index(c.candidates, c.pre); });
    const double batch = choices_per_second(choices, [&](const Choice& c) {
      eq.resize(c.candidates.size());
      return s->batch_evaluate_candidates_equity(c.candidates, c.pre, eq.data());
    });
    line((std::string(name) + ", best_move_index").c_str(), seq);
    line((std::string(name) + ", batch (incremental)").c_str(), batch);
  }
}

}  // namespace

int main() {
  const std::vector<Choice> choices = build_choices(4000);
  for (const int h : {128, 256}) run(choices, h);
  return 0;
}
