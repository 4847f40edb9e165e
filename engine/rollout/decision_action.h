// The cube action that a decision rollout gives: the decision taken by the
// decision rule (cube_action.h) from the rolled-out no-double and
// double/take values, with their standard errors, all as equities on the
// scale of the current cube. Pure; any thread.
#pragma once

#include "engine/cube/cube.h"
#include "engine/rollout/rollout_config.h"

namespace tamrel {

struct RolloutCubeAction {
  CubeDecision decision;  // is_beaver only where a double is possible
  float equity_nd_se = 0.0f;
  float equity_dt_se = 0.0f;
};

// Money errors are reported as they are (a beavered double/take keeps the
// error of the taken double it comes from: the rolled-out one, or twice the
// cubeless equity's for a beaver to the cap); match errors are carried from
// winning chances to equities at the value each belongs to.
RolloutCubeAction rollout_cube_action(const CubefulRolloutDecision& d, const CubeInfo& cube);

// The error of the double/take value a decision in state s settles on,
// from the decision rollout d: its own, or for a beaver to the cap (money)
// that of twice the cubeless equity.
float taken_double_se(const CubeInfo& s, bool is_beaver, const CubefulRolloutDecision& d);

}  // namespace tamrel
