// 1-ply cube decision: no double, double/take and double/pass equities from
// cubeless pre-roll probabilities; nothing is searched.
#include <algorithm>
#include <climits>

#include "engine/cube/cube.h"
#include "engine/cube/match_equity.h"

namespace tamrel {

namespace {

CubeDecision money_decision(const Probs& probs, const CubeInfo& cube, float cube_x) {
  CubeDecision d;
  d.is_beaver = false;
  d.equity_dp = 1.0f;
  if (cube.is_dead()) {
    const float e = outcome_equity_f(probs);
    d.equity_nd = d.equity_dt = d.optimal_equity = e;
    d.should_double = false;
    d.should_take = true;
    return d;
  }
  // Cube access is not checked here: the double is judged for whatever
  // owner is given.
  const float nd = cl2cf_money(probs, cube.owner, cube_x, cube.jacoby && cube.owner == CubeOwner::CENTERED);
  // After the take the opponent owns the cube at twice the value; the
  // Jacoby rule no longer applies.
  float dt = 2.0f * cl2cf_money(probs, CubeOwner::OPPONENT, cube_x, false);
  if (cube.beaver && dt < 0.0f) {
    dt *= 2.0f;
    d.is_beaver = true;
  }
  d.equity_nd = nd;
  d.equity_dt = dt;
  d.should_double = std::min(dt, 1.0f) > nd;
  d.should_take = dt <= 1.0f;
  d.optimal_equity = std::max(nd, std::min(dt, 1.0f));
  return d;
}

CubeDecision match_decision(const Probs& probs, const CubeInfo& cube, float cube_x) {
  const int a1 = cube.away1, a2 = cube.away2, cv = cube.cube_value;
  const bool crawford = cube.is_crawford;
  auto to_eq = [&](float mwc) { return mwc2eq(mwc, a1, a2, cv, crawford); };

  CubeDecision d;
  d.is_beaver = false;
  const float dp = dp_mwc(a1, a2, cv, crawford);
  if (cube.is_dead()) {
    d.equity_nd = d.equity_dt = d.optimal_equity = to_eq(cubeless_mwc(probs, a1, a2, cv, crawford));
    d.equity_dp = to_eq(dp);
    d.should_double = false;
    d.should_take = true;
    return d;
  }

  const float nd = cl2cf_match(probs, cube, cube_x);
  CubeInfo doubled;
  // Saturated so that an absurd cube value cannot overflow.
  doubled.cube_value = static_cast<int>(std::clamp<long long>(2LL * cv, INT_MIN, INT_MAX));
  doubled.owner = CubeOwner::OPPONENT;
  doubled.away1 = a1;
  doubled.away2 = a2;
  doubled.is_crawford = crawford;
  const float dt = cl2cf_match(probs, doubled, cube_x);

  d.equity_nd = to_eq(nd);
  d.equity_dt = to_eq(dt);
  d.equity_dp = to_eq(dp);

  if (!can_double_match(a1, a2, cv, cube.owner, crawford)) {
    d.should_double = false;
    d.should_take = true;
    d.optimal_equity = d.equity_nd;
  } else if (a1 > 1 && a2 == 1) {
    // After the Crawford game the trailer has nothing to lose by doubling.
    d.should_double = true;
    d.should_take = dp >= dt;
    d.optimal_equity = std::min(d.equity_dt, d.equity_dp);
  } else {
    d.should_take = dp >= dt;
    d.should_double = std::min(dt, dp) > nd;
    d.optimal_equity = d.should_double ? std::min(d.equity_dt, d.equity_dp) : d.equity_nd;
  }
  return d;
}

}  // namespace

CubeDecision cube_decision_1ply(const Probs& probs, const CubeInfo& cube, float cube_x) {
  if (cube.is_money()) return money_decision(probs, cube, cube_x);
  return match_decision(probs, cube, cube_x);
}

CubeDecision cube_decision_1ply(const Probs& probs, const CubeInfo& cube, const Board& board, bool is_race) {
  float x = cube.cube_x_override;
  // A negative or NaN override means: take x from the position.
  if (!(x >= 0.0f)) {
    x = cube_efficiency(probs, board, is_race);
  }
  return cube_decision_1ply(probs, cube, x);
}

}  // namespace tamrel
