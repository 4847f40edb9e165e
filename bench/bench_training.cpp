// TD self-play training, one thread:
//   - games per second of each regime's trainer at its default sizes (the
//     plan-pair networks at 80 hidden units for the pure race and 120 for
//     the others), checkpoints only at the start and the end, no benchmark;
//   - the same games replayed through the training loop with a probe that
//     times each phase: move generation, evaluation (the move choice and
//     the target's forward pass) and the TD step (encoding, training pass
//     and update). The probe's clock reads add a little to the total.
// Ends with a signature line (moves played, a hash of the final weights)
// that repeats exactly from run to run on any machine.
//
// `bench_training [scale] [hidden]`: scale multiplies the games; hidden, when
// given, sets every network of every regime to that many hidden units (the
// signature then differs). bench/bench_training_vs.py compares the trainers
// of two builds in one run.
//
// `bench_training strength [games] [plan_games] [eval_games]` instead trains
// a 196x120 network (default 100000 games) and the five game-plan networks
// (default 50000 games), then plays each against PubEval (default 10000
// games) and reports the points per game with their standard error. It takes
// tens of minutes and writes its networks under ./bench_training_models.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_machine.h"
#include "engine/board/encoding.h"
#include "engine/board/escapes.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/eval/pubeval.h"
#include "engine/play/games.h"
#include "engine/training/td_loop.h"
#include "engine/training/td_regimes.h"
#include "engine/training/td_train.h"

using namespace tamrel;
using tamrel::bench::load_average;
using namespace tamrel::training;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

unsigned long long g_signature = 1469598103934665603ull;

void mix(unsigned long long v) {
  g_signature ^= v;
  g_signature *= 1099511628211ull;
}

void mix_network(const NeuralNetwork& nn) {
  for (const std::vector<float>* w : {&nn.hidden_weights(), &nn.output_weights()})
    for (float f : *w) {
      std::uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      mix(bits);
    }
}

// Trainer output goes nowhere while a run is timed.
class Silence {
 public:
  Silence() : old_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~Silence() { std::cout.rdbuf(old_); }

 private:
  std::ostringstream sink_;
  std::streambuf* old_;
};

struct PhaseProbe {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  TrainingPhase phase = TrainingPhase::TD_STEP;
  double seconds[3] = {0, 0, 0};

  void enter(TrainingPhase next) {
    const auto now = std::chrono::steady_clock::now();
    seconds[static_cast<int>(phase)] += std::chrono::duration<double>(now - last).count();
    last = now;
    phase = next;
  }
  void close() { enter(TrainingPhase::TD_STEP); }
};

std::string g_dir;

// Replays n_games through the training loop with the phase probe.
template <class Regime>
void split_row(const char* name, Regime& regime, const Board& start, bool roll_off, int n_games, double trainer_rate,
               const std::vector<const NeuralNetwork*>& nets) {
  std::mt19937 rng(42);
  std::vector<Board> candidates;
  candidates.reserve(32);
  OutcomeCounters outcomes;
  std::int32_t updates[NUM_GAME_PLAN_PAIRS] = {};
  PhaseProbe probe;
  const auto t0 = std::chrono::steady_clock::now();
  for (int g = 0; g < n_games; ++g)
    play_training_game(regime, start, roll_off, 0.1f, rng, candidates, outcomes, updates, probe);
  probe.close();
  const double total = seconds_since(t0);
  long steps = 0;
  for (std::int32_t u : updates) steps += u;
  const double per_game = 1e6 / n_games;
  std::printf("%-10s %8.0f games/s  %6.1f moves/game  per game: movegen %7.1f us (%4.1f%%)  eval %7.1f us (%4.1f%%)"
              "  td %7.1f us (%4.1f%%)\n",
              name, trainer_rate, static_cast<double>(steps) / n_games, probe.seconds[1] * per_game,
              100 * probe.seconds[1] / total, probe.seconds[2] * per_game, 100 * probe.seconds[2] / total,
              probe.seconds[0] * per_game, 100 * probe.seconds[0] / total);
  mix(static_cast<unsigned long long>(steps));
  for (const NeuralNetwork* nn : nets) mix_network(*nn);
}

template <class Config, class Train>
double trainer_rate(Config config, Train train, int n_games) {
  config.n_games = n_games;
  config.benchmark_interval = n_games;
  config.models_dir = g_dir;
  Silence quiet;
  const auto t0 = std::chrono::steady_clock::now();
  train(config);
  return n_games / seconds_since(t0);
}

// The hidden units of a network whose default is `fallback`: the size the
// run asks for, if any.
int g_hidden = 0;
int sized(int fallback) { return g_hidden > 0 ? g_hidden : fallback; }

void speed(int scale) {
  init_escape_tables();
  std::printf("games per second of each trainer on one thread, and where a training game's time goes\n");
  if (g_hidden > 0)
    std::printf("every network with %d hidden units\n", g_hidden);
  else
    std::printf("default sizes: 120 hidden units (80 for the race networks, 400 for the fixed start)\n");
  std::printf("\n");
  const int n_single = 2000 * scale, n_multi = 1000 * scale, n_plan = 1000 * scale, n_pair = 1000 * scale,
            n_fixed = 500 * scale;
  {
    TDTrainConfig config;
    config.n_hidden = sized(config.n_hidden);
    const double rate = trainer_rate(config, td_train, n_single);
    auto nn = std::make_shared<NeuralNetwork>(config.n_hidden, TESAURO_INPUTS, 0.1f, 42u);
    const NNStrategy s(nn);
    OneNetworkRegime<TESAURO_INPUTS> regime{*nn, s};
    split_row("single", regime, starting_board(), true, n_single, rate, {nn.get()});
  }
  {
    MultiTDTrainConfig config;
    config.n_hidden_contact = sized(config.n_hidden_contact);
    config.n_hidden_crashed = sized(config.n_hidden_crashed);
    config.n_hidden_race = sized(config.n_hidden_race);
    const double rate = trainer_rate(config, td_train_multi, n_multi);
    std::array<std::shared_ptr<NeuralNetwork>, 3> nets = {
        std::make_shared<NeuralNetwork>(config.n_hidden_contact, EXTENDED_INPUTS, 0.1f, 42u),
        std::make_shared<NeuralNetwork>(config.n_hidden_crashed, EXTENDED_INPUTS, 0.1f, 45u),
        std::make_shared<NeuralNetwork>(config.n_hidden_race, TESAURO_INPUTS, 0.1f, 49u)};
    const MultiNNStrategy s(nets[0], nets[1], nets[2]);
    MultiRegime regime{nets, s};
    split_row("multi", regime, starting_board(), true, n_multi, rate, {nets[0].get(), nets[1].get(), nets[2].get()});
  }
  {
    GamePlanTDTrainConfig config;
    config.n_hidden_purerace = sized(config.n_hidden_purerace);
    config.n_hidden_racing = sized(config.n_hidden_racing);
    config.n_hidden_attacking = sized(config.n_hidden_attacking);
    config.n_hidden_priming = sized(config.n_hidden_priming);
    config.n_hidden_anchoring = sized(config.n_hidden_anchoring);
    const double rate = trainer_rate(config, td_train_gameplan, n_plan);
    std::array<std::shared_ptr<NeuralNetwork>, NUM_GAME_PLANS> nets;
    const std::uint32_t offsets[NUM_GAME_PLANS] = {0, 1, 2, 3, 7};
    for (int i = 0; i < NUM_GAME_PLANS; ++i)
      nets[i] = std::make_shared<NeuralNetwork>(sized(i == 0 ? 80 : 120), i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS,
                                                0.1f, 42u + offsets[i]);
    const GamePlanStrategy s(nets[0], nets[1], nets[2], nets[3], nets[4]);
    PlanRegime regime{nets, s};
    std::vector<const NeuralNetwork*> raw;
    for (auto& n : nets) raw.push_back(n.get());
    split_row("gameplan", regime, starting_board(), true, n_plan, rate, raw);
  }
  {
    GamePlanPairTDTrainConfig config;
    for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i) config.hidden_sizes[i] = sized(i == 0 ? 80 : 120);
    const double rate = trainer_rate(config, td_train_gameplan_pair, n_pair);
    std::array<std::shared_ptr<NeuralNetwork>, NUM_GAME_PLAN_PAIRS> nets;
    for (int i = 0; i < NUM_GAME_PLAN_PAIRS; ++i)
      nets[i] = std::make_shared<NeuralNetwork>(config.hidden_sizes[i], i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS,
                                                0.1f, 42u + static_cast<std::uint32_t>(i));
    const GamePlanPairStrategy s(nets);
    const auto map = identity_pair_map();
    PairRegime regime{nets, map, s};
    std::vector<const NeuralNetwork*> raw;
    for (auto& n : nets) raw.push_back(n.get());
    split_row("pair", regime, starting_board(), true, n_pair, rate, raw);
  }
  {
    TirvoTDTrainConfig config;
    config.n_hidden = sized(config.n_hidden);
    const double rate = trainer_rate(config, td_train_tirvo, n_fixed);
    auto nn = std::make_shared<NeuralNetwork>(config.n_hidden, EXTENDED_INPUTS, 0.1f, 42u);
    const NNStrategy s(nn);
    OneNetworkRegime<EXTENDED_INPUTS> regime{*nn, s};
    split_row("fixed", regime, starting_board(), false, n_fixed, rate, {nn.get()});
  }
}

// Points per game of the first player and their standard error, from the
// outcome counts (each game is worth +-1, 2 or 3).
void report_games(const char* name, const GameStats& s) {
  const double n = s.n_games;
  const double sum = s.p1_wins + 2.0 * s.p1_gammons + 3.0 * s.p1_backgammons - s.p2_wins - 2.0 * s.p2_gammons -
                     3.0 * s.p2_backgammons;
  const double sq = s.p1_wins + 4.0 * s.p1_gammons + 9.0 * s.p1_backgammons + s.p2_wins + 4.0 * s.p2_gammons +
                    9.0 * s.p2_backgammons;
  const double mean = sum / n;
  const double se = std::sqrt((sq / n - mean * mean) / (n - 1));
  std::printf("%-44s %+.4f ppg  (se %.4f, %d games: won %d/%d/%d, lost %d/%d/%d)\n", name, mean, se, s.n_games,
              s.p1_wins, s.p1_gammons, s.p1_backgammons, s.p2_wins, s.p2_gammons, s.p2_backgammons);
}

void strength(int n_single, int n_plan, int n_eval) {
  init_escape_tables();
  const std::string dir = "bench_training_models";
  mkdir(dir.c_str(), 0755);
  const PubEval pubeval(PubEval::WeightSource::TESAURO);
  {
    const auto untrained = std::make_shared<NeuralNetwork>(120, TESAURO_INPUTS, 0.1f, 42u);
    report_games("untrained 196x120 vs PubEval", play_games_parallel(NNStrategy(untrained), pubeval, n_eval, 42u, 0));
  }
  TDTrainConfig single;
  single.n_games = n_single;
  single.benchmark_interval = 10000;
  single.model_name = "strength_single";
  single.models_dir = dir;
  const TDTrainResult r1 = td_train(single);
  std::printf("td_train: %d games in %.1f s (%.0f games/s)\n", n_single, r1.total_seconds,
              n_single / r1.total_seconds);
  {
    const NNStrategy trained(dir + "/strength_single.weights", 120, TESAURO_INPUTS);
    report_games("td_train 196x120 vs PubEval", play_games_parallel(trained, pubeval, n_eval, 42u, 0));
  }

  GamePlanTDTrainConfig plan;
  plan.n_games = n_plan;
  plan.benchmark_interval = 10000;
  plan.model_name = "strength_plan";
  plan.models_dir = dir;
  const TDTrainResult r2 = td_train_gameplan(plan);
  std::printf("td_train_gameplan: %d games in %.1f s (%.0f games/s)\n", n_plan, r2.total_seconds,
              n_plan / r2.total_seconds);
  {
    const std::string b = dir + "/strength_plan_";
    const GamePlanStrategy trained(b + "purerace.weights", b + "racing.weights", b + "attacking.weights",
                                   b + "priming.weights", b + "anchoring.weights", 80, 120, 120, 120, 120);
    report_games("td_train_gameplan 5-NN vs PubEval", play_games_parallel(trained, pubeval, n_eval, 42u, 0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "strength") == 0) {
    const int n_single = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int n_plan = argc > 3 ? std::atoi(argv[3]) : 50000;
    const int n_eval = argc > 4 ? std::atoi(argv[4]) : 10000;
    strength(n_single, n_plan, n_eval);
    return 0;
  }
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  g_hidden = argc > 2 ? std::max(1, std::atoi(argv[2])) : 0;
  char tmpl[] = "/tmp/bench_training_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  std::printf("load average %.2f at start\n", load_average());
  speed(scale);
  std::printf("\nload average %.2f at end\nsignature: %llu\n", load_average(), g_signature);
  std::filesystem::remove_all(g_dir);
  return 0;
}
