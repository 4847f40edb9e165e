#include "engine/rollout/decision_action.h"

#include "engine/cube/cube_action.h"

namespace tamrel {

RolloutCubeAction rollout_cube_action(const CubefulRolloutDecision& d, const CubeInfo& cube) {
  const float nd = static_cast<float>(d.equity_nd);
  const float dt = static_cast<float>(d.equity_dt);
  const float nd_se = static_cast<float>(d.equity_nd_se);
  const float dt_se = static_cast<float>(d.equity_dt_se);
  RolloutCubeAction r;
  r.decision = cube_decision_from_values(cube, nd, dt, DECISION_RULE);
  if (!may_double(cube)) r.decision.is_beaver = false;
  if (cube.is_money()) {
    r.equity_nd_se = nd_se;
    r.equity_dt_se = dt_se;
  } else {
    r.equity_nd_se = match_se_to_equity_error_first(cube, nd, nd_se);
    r.equity_dt_se = match_se_to_equity_error_first(cube, dt, dt_se);
  }
  return r;
}

}  // namespace tamrel
