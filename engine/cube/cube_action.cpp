#include "engine/cube/cube_action.h"

namespace tamrel {

CubeDecision cube_decision_from_values(const CubeInfo& s, float nd, float dt, const CubeActionRule& rule) {
  const CubeAction a = cube_action(s, nd, dt, rule);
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
  auto to_equity = [&s](float mwc) { return mwc2eq(mwc, s.away1, s.away2, s.cube_value, s.is_crawford); };
  d.equity_nd = to_equity(a.nd);
  d.equity_dt = to_equity(a.dt);
  d.equity_dp = to_equity(a.dp);
  d.is_beaver = false;
  d.optimal_equity = a.doubles ? std::min(d.equity_dt, d.equity_dp) : d.equity_nd;
  return d;
}

}  // namespace tamrel
