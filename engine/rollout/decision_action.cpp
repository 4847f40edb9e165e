/*
 * Turns a decision rollout into a cube decision and carries its standard errors onto the cube's
 * equity scale.
 */
#include "engine/rollout/decision_action.h"

#include "engine/cube/cube_action.h"

namespace tamrel {

float taken_double_se(const CubeInfo& s, bool is_beaver, const CubefulRolloutDecision& d) {
  // A beaver into a dead cube takes its error from the cubeless error.
  if (is_beaver && beavered_cube(s).is_dead())
    return taken_double_value(s, static_cast<float>(d.cubeless_se));
  return static_cast<float>(d.equity_dt_se);
}

RolloutCubeAction rollout_cube_action(const CubefulRolloutDecision& d, const CubeInfo& cube) {
  const float nd = static_cast<float>(d.equity_nd);
  const float dt = static_cast<float>(d.equity_dt);
  const float nd_se = static_cast<float>(d.equity_nd_se);
  const float dt_se = static_cast<float>(d.equity_dt_se);
  RolloutCubeAction r;
  r.decision = cube_decision_from_values(cube, nd, dt, static_cast<float>(d.cubeless_equity), DECISION_RULE);
  if (cube.is_money()) {
    r.equity_nd_se = nd_se;
    r.equity_dt_se = taken_double_se(cube, r.decision.is_beaver, d);
  } else {
    r.equity_nd_se = match_se_to_equity_error_first(cube, nd, nd_se);
    r.equity_dt_se = match_se_to_equity_error_first(cube, dt, dt_se);
  }
  // A beaver is only reported where the cube may be doubled.
  if (!may_double(cube)) r.decision.is_beaver = false;
  return r;
}

}  // namespace tamrel
