// Evaluators and scenario sets the benchmarks share, all seeded so that runs
// repeat.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_positions.h"
#include "engine/board/encoding.h"
#include "engine/board/movegen.h"
#include "engine/eval/backgame_pair_strategy.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/nn/network.h"
#include "engine/play/benchmark.h"

namespace tamrel::bench {

// Five untrained game-plan networks: the pure-race one on 196 inputs with
// race_hidden units, the others on 244 with hidden units; seeds first_seed
// to first_seed + 4 in network order.
inline std::shared_ptr<GamePlanStrategy> random_game_plan(int race_hidden, int hidden, std::uint32_t first_seed) {
  auto net = [&](int i) {
    return std::make_shared<NeuralNetwork>(i == 0 ? race_hidden : hidden, i == 0 ? 196 : 244, 0.1f,
                                           first_seed + static_cast<std::uint32_t>(i));
  };
  return std::make_shared<GamePlanStrategy>(net(0), net(1), net(2), net(3), net(4));
}

// Untrained networks saved as prefix0.w, prefix1.w, ...: the first on 196
// inputs, the others on 244, all with n_hidden units; seeds 1000, 1001, ...
// in file order. Exits when a file cannot be written.
inline std::vector<std::string> write_networks(int count, int n_hidden, const std::string& prefix) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    NeuralNetwork nn(n_hidden, i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 0.1f, 1000u + static_cast<unsigned>(i));
    paths.push_back(prefix + std::to_string(i) + ".w");
    if (!nn.save_weights(paths.back())) {
      std::fprintf(stderr, "cannot write %s\n", paths.back().c_str());
      std::exit(1);
    }
  }
  return paths;
}

// The three plan strategies on untrained networks of n_hidden units: five
// game-plan networks, seventeen plan-pair networks and all 21 with the
// backgame blends, read from write_networks files under prefix (removed
// once read).
struct PlanStrategies {
  PlanStrategies(const std::vector<std::string>& paths, const std::vector<int>& sizes)
      : five(std::vector<std::string>(paths.begin(), paths.begin() + 5),
             std::vector<int>(sizes.begin(), sizes.begin() + 5)),
        pair(std::vector<std::string>(paths.begin(), paths.begin() + 17),
             std::vector<int>(sizes.begin(), sizes.begin() + 17)),
        backgame(paths, sizes) {
    for (const std::string& p : paths) std::remove(p.c_str());
  }
  PlanStrategies(int n_hidden, const std::string& prefix)
      : PlanStrategies(write_networks(21, n_hidden, prefix), std::vector<int>(21, n_hidden)) {}

  const GamePlanStrategy five;
  const GamePlanPairStrategy pair;
  const BackgameAwarePairStrategy backgame;
};

// Scenarios for scoring: seeded positions and rolls, each with up to four
// ranked replies (every fifth legal move) at errors 0, 0.03, 0.06, 0.09.
inline std::vector<BenchmarkScenario> seeded_scenarios(int n) {
  const std::vector<Board> pre = seeded_positions(n, 515u);
  const auto rolls = seeded_rolls(pre.size(), 77u);
  std::vector<BenchmarkScenario> out;
  for (std::size_t i = 0; i < pre.size(); ++i) {
    BenchmarkScenario s;
    s.start_board = pre[i];
    s.die1 = rolls[i].first;
    s.die2 = rolls[i].second;
    const std::vector<Board> moves = possible_boards(pre[i], s.die1, s.die2);
    for (std::size_t k = 0; k < moves.size() && k < 4; ++k) {
      s.ranked_boards.push_back(flip(moves[(k * 5) % moves.size()]));
      s.ranked_errors.push_back(0.03 * static_cast<double>(k));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tamrel::bench
