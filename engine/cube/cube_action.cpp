/*
 * Turns cube_action's result into the reported CubeDecision: money values pass through with the
 * beaver flag, while match winning chances are converted to equity at the current cube, the beaver
 * is cleared, and the optimum is rebuilt from the converted values.
 */
#include "engine/cube/cube_action.h"

namespace tamrel {

CubeDecision cube_decision_from_values(const CubeInfo& s, float nd, float dt, float cubeless,
                                       const CubeActionRule& rule) {
  const CubeAction a = cube_action(s, nd, dt, cubeless, rule);
  CubeDecision d;
  d.should_double = a.doubles;
  d.should_take = a.takes;
  if (s.is_money()) {
    d.equity_nd = a.nd;
    d.equity_dt = a.dt;
    d.equity_dp = a.dp;
    // Reported even when no double is possible.
    d.is_beaver = a.is_beaver;
    d.optimal_equity = a.value();
    return d;
  }
  d.equity_nd = mwc_to_equity(s, a.nd);
  d.equity_dt = mwc_to_equity(s, a.dt);
  d.equity_dp = mwc_to_equity(s, a.dp);
  d.is_beaver = false;
  d.optimal_equity = a.doubles ? std::min(d.equity_dt, d.equity_dp) : d.equity_nd;
  return d;
}

}  // namespace tamrel
