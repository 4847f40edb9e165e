// How each training regime picks, and encodes for, the network of a board
// seen from the side that owns it; play_training_game (td_loop.h) takes one
// of these. The regimes refer to networks and strategies their trainer owns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/board/encoding.h"
#include "engine/board/game_plan.h"
#include "engine/eval/game_plan_strategy.h"
#include "engine/eval/nn_strategy.h"
#include "engine/eval/pair_strategy.h"
#include "engine/nn/network.h"

namespace tamrel::training {

// One network for every position: 196 inputs from the standard start, 244
// from a fixed start.
template <int kInputs>
struct OneNetworkRegime {
  static constexpr int MAX_INPUTS = kInputs;
  NeuralNetwork& nn;
  const NNStrategy& chooser;

  int index(const Board&) const { return 0; }
  NeuralNetwork& network(int) { return nn; }
  void encode(int, const Board& b, float* out) const {
    if constexpr (kInputs == TESAURO_INPUTS)
      compute_tesauro_inputs(b, out);
    else
      compute_extended_contact_inputs(b, out);
  }
  const Strategy& strategy() const { return chooser; }
};

// Contact, crashed and race networks, by PosType.
struct MultiRegime {
  static constexpr int MAX_INPUTS = EXTENDED_INPUTS;
  std::array<std::shared_ptr<NeuralNetwork>, 3>& nets;
  const MultiNNStrategy& chooser;

  int index(const Board& b) const { return static_cast<int>(position_type(b)); }
  NeuralNetwork& network(int i) { return *nets[static_cast<std::size_t>(i)]; }
  void encode(int i, const Board& b, float* out) const {
    if (i == static_cast<int>(PosType::RACE))
      compute_tesauro_inputs(b, out);
    else
      compute_extended_contact_inputs(b, out);
  }
  const Strategy& strategy() const { return chooser; }
};

// The five game-plan networks, by GamePlan.
struct PlanRegime {
  static constexpr int MAX_INPUTS = EXTENDED_INPUTS;
  std::array<std::shared_ptr<NeuralNetwork>, NUM_GAME_PLANS>& nets;
  const GamePlanStrategy& chooser;

  int index(const Board& b) const { return static_cast<int>(classify_game_plan(b)); }
  NeuralNetwork& network(int i) { return *nets[static_cast<std::size_t>(i)]; }
  void encode(int i, const Board& b, float* out) const {
    if (i == PLAN_PURERACE)
      compute_tesauro_inputs(b, out);
    else
      compute_extended_contact_inputs(b, out);
  }
  const Strategy& strategy() const { return chooser; }
};

// The seventeen plan-pair indexes through a sharing map: a class whose map
// entry names another index is trained, counted and encoded under that
// index, with the network that index holds.
struct PairRegime {
  static constexpr int MAX_INPUTS = EXTENDED_INPUTS;
  std::array<std::shared_ptr<NeuralNetwork>, NUM_GAME_PLAN_PAIRS>& nets;
  const std::array<std::int32_t, NUM_GAME_PLAN_PAIRS>& map;
  const GamePlanPairStrategy& chooser;

  // Index 0 for a pure race whichever side owns it; otherwise the mapped
  // index of the pair class (an opponent in a pure race counts as racing).
  int index(const Board& b) const {
    const GamePlan own = classify_game_plan(b);
    if (own == PLAN_PURERACE) return 0;
    GamePlan opp = classify_game_plan(flip(b));
    if (opp == PLAN_PURERACE) opp = PLAN_RACING;
    return map[static_cast<std::size_t>(1 + game_plan_pair_index(own, opp))];
  }
  NeuralNetwork& network(int i) { return *nets[static_cast<std::size_t>(i)]; }
  void encode(int i, const Board& b, float* out) const {
    if (i == 0)
      compute_tesauro_inputs(b, out);
    else
      compute_extended_contact_inputs(b, out);
  }
  const Strategy& strategy() const { return chooser; }
};

}  // namespace tamrel::training
