/*
 * Turns cubeless outcome probabilities into cubeful equity. For money play it blends, by the cube
 * efficiency cube_x, the dead-cube equity with a piecewise-linear live-cube equity built from W
 * and L. Dead cubes and match play go through match winning chances instead.
 */
#include "engine/cube/cube.h"

#include <algorithm>

#include "engine/cube/cube_action.h"
#include "engine/cube/match_equity.h"

namespace tamrel {

// W is the mean value of a win and L of a loss. probs[0] is the win chance, probs[1]+probs[2] add
// to wins and probs[3]+probs[4] to losses; p=0.6 with 0.15 extra gives W=1.25.
void compute_WL(const PossibleProbs& probs, float& W, float& L) {
  const float p = probs[0];
  // A certain loss has no wins to average, a certain win no losses.
  W = p > 1e-7f ? 1.0f + (probs[1] + probs[2]) / p : 1.0f;
  L = (p <= 1e-7f || p < 0.9999999f) ? 1.0f + (probs[3] + probs[4]) / (1.0f - p) : 1.0f;
}

float money_live(float W, float L, float p, CubeOwner owner, bool jacoby) {
  // TP and CP are where the segments meet: with W=L=1, TP=0.2 and CP=0.8, and the centered middle
  // runs from -1 at TP to +1 at CP.
  const float TP = (L - 0.5f) / (W + L + 0.5f);
  const float CP = (L + 1.0f) / (W + L + 0.5f);
  switch (owner) {
    case CubeOwner::PLAYER:
      // A line from -L at p=0 up to +1 at CP, then on to W at p=1.
      if (p < CP) return (L + 1.0f) * p / CP - L;
      return (W - 1.0f) * (p - CP) / (1.0f - CP) + 1.0f;
    case CubeOwner::OPPONENT:
      if (p < TP) return (L - 1.0f) * p / TP - L;
      return (W + 1.0f) * (p - TP) / (1.0f - TP) - 1.0f;
    case CubeOwner::CENTERED:
      // Under the Jacoby rule gammons do not count before the cube is
      // turned, so the outer segments are flat at -1 and +1.
      if (p < TP) return jacoby ? -1.0f : (L - 1.0f) * p / TP - L;
      if (p < CP) return (4.0f / 3.0f) * (W + L + 0.5f) * (p - TP) - 1.0f;
      return jacoby ? 1.0f : (W - 1.0f) * (p - CP) / (1.0f - CP) + 1.0f;
  }
  return 0.0f;
}

float cl2cf_money(const PossibleProbs& probs, CubeOwner owner, float cube_x, bool jacoby_active) {
  float W, L;
  compute_WL(probs, W, L);
  const float dead = jacoby_active ? single_game_equity_f(probs) : outcome_equity_f(probs);
  const float live = money_live(W, L, probs[0], owner, jacoby_active);
  // cube_x=1 gives the fully live equity and 0 the dead one.
  return cube_x * live + (1.0f - cube_x) * dead;
}

float cl2cf_money(const PossibleProbs& probs, CubeOwner owner, float cube_x) {
  return cl2cf_money(probs, owner, cube_x, false);
}

float cube_efficiency(const Probs& /*probs*/, bool is_race, int player_pips, int opponent_pips) {
  if (!is_race) return 0.68f;
  // Summed in 64 bits so that no pip counts can overflow.
  const long long total = static_cast<long long>(player_pips) + opponent_pips;
  if (total <= 80) return 0.6f;
  // Rises with the total pips: 160 gives 0.65, reaching the 0.7 cap at 240.
  return std::min(0.7f, 0.55f + 0.000625f * static_cast<float>(total));
}

float cube_efficiency(const Probs& probs, const Board& board, bool is_race) {
  if (!is_race) return cube_efficiency(probs, false, 0, 0);  // the pips do not count
  const auto pips = pip_counts(board);
  return cube_efficiency(probs, is_race, pips.first, pips.second);
}

float cube_x_for(const CubeInfo& cube, const Probs& probs, const Board& board, bool is_race) {
  // A negative override means none, and the efficiency is computed instead.
  if (cube.cube_x_override >= 0.0f) return cube.cube_x_override;
  return cube_efficiency(probs, board, is_race);
}

float cl2cf(const PossibleProbs& probs, const CubeInfo& cube, float cube_x) {
  // A dead cube needs no blend: the cubeless equity, for a match converted through cubeless match
  // winning chances.
  if (cube.is_dead()) {
    if (cube.is_money()) return outcome_equity_f(probs);
    return mwc_to_equity(cube, cubeless_mwc(probs, cube.away1, cube.away2, cube.cube_value, cube.is_crawford));
  }
  if (!cube.is_money())
    return mwc_to_equity(cube, cl2cf_match(probs, cube, cube_x));
  return cl2cf_money(probs, cube.owner, cube_x, jacoby_active(cube));
}

}  // namespace tamrel
