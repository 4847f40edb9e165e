// 1-ply cube decision: no double, double/take and double/pass equities from
// cubeless pre-roll probabilities; nothing is searched.
#include "engine/cube/cube.h"
#include "engine/cube/cube_action.h"
#include "engine/cube/match_equity.h"

namespace tamrel {

namespace {

// A cube that can no longer be turned: the cubeless value, no double, a take.
CubeDecision dead_cube_decision(const PossibleProbs& probs, const CubeInfo& cube) {
  CubeDecision d;
  d.is_beaver = false;
  d.should_double = false;
  d.should_take = true;
  d.equity_nd = d.equity_dt = d.optimal_equity = cl2cf(probs, cube, 0.0f);  // a dead cube reads no efficiency
  d.equity_dp = cube.is_money() ? 1.0f : mwc_to_equity(cube, double_pass_value(cube));
  return d;
}

}  // namespace

CubeDecision cube_decision_1ply(const PossibleProbs& probs, const CubeInfo& cube, float cube_x) {
  return cube_decision_1ply(probs, cube, cube_x, DecisionUse::REPORTED);
}

CubeDecision cube_decision_1ply(const PossibleProbs& probs, const CubeInfo& cube, float cube_x, DecisionUse use) {
  if (cube.is_dead()) return dead_cube_decision(probs, cube);
  // After the take the opponent owns the cube at twice the value, under the
  // same cap: a double that reaches the cap is valued with a dead cube (cl2cf
  // and cl2cf_match value a capped cube cubelessly).
  const CubeInfo doubled = doubled_and_taken(cube);
  // What a dead cube is worth (cl2cf's form), for a beaver to the cap.
  const float cubeless = outcome_equity_f(probs);
  if (cube.is_money()) {
    const float nd = cl2cf_money(probs, cube.owner, cube_x, jacoby_active(cube));
    // The doubled cube is the opponent's: the Jacoby rule no longer applies.
    const float dt = taken_double_value(cube, cl2cf(probs, doubled, cube_x));
    return cube_decision_from_values(cube, nd, dt, cubeless, ONE_PLY_MONEY_RULE);
  }
  const float nd = cl2cf_match(probs, cube, cube_x);
  const float dt = cl2cf_match(probs, doubled, cube_x);
  return cube_decision_from_values(cube, nd, dt, cubeless, decision_rule(use));
}

CubeDecision cube_decision_1ply(const PossibleProbs& probs, const CubeInfo& cube, const Board& board, bool is_race) {
  return cube_decision_1ply(probs, cube, cube_x_for(cube, probs, board, is_race));
}

}  // namespace tamrel
