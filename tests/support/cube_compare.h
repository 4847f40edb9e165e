// Bit-for-bit comparisons of cube decisions and of the per-roll details of
// the N-ply decision.
#pragma once

#include <cstddef>

#include "engine/cube/cube.h"
#include "engine/search/cube_details.h"

namespace tamrel::testing {

// Two decisions match when their no-double, double-take and double-pass equities, both choices
// (double, take), the optimal equity and the beaver flag all compare equal with ==.
inline bool same(const CubeDecision& x, const CubeDecision& y) {
  return x.equity_nd == y.equity_nd && x.equity_dt == y.equity_dt && x.equity_dp == y.equity_dp &&
         x.should_double == y.should_double && x.should_take == y.should_take &&
         x.optimal_equity == y.optimal_equity && x.is_beaver == y.is_beaver;
}

inline bool same(const OpponentRollDetail& a, const OpponentRollDetail& b) {
  return a.die1 == b.die1 && a.die2 == b.die2 && a.checkers == b.checkers && a.cubeful_equity == b.cubeful_equity &&
         a.probs == b.probs;
}

// The roll's own fields and the count of opponent replies are checked first, so a mismatch returns
// false before the element-wise walk. Equal sizes also keep the loop from indexing past the end of
// b's vector.
inline bool same(const PlayerRollDetail& a, const PlayerRollDetail& b) {
  if (a.die1 != b.die1 || a.die2 != b.die2 || a.checkers != b.checkers || a.cubeful_equity != b.cubeful_equity ||
      a.probs != b.probs || a.game_over != b.game_over || a.opponent_dp != b.opponent_dp ||
      a.opponent_rolls.size() != b.opponent_rolls.size())
    return false;
  for (std::size_t i = 0; i < a.opponent_rolls.size(); ++i)
    if (!same(a.opponent_rolls[i], b.opponent_rolls[i])) return false;
  return true;
}

// The nd and dt per-roll lists must each have matching lengths. Their elements are then compared
// pairwise, in order.
inline bool same(const TwoPlyDetails& a, const TwoPlyDetails& b) {
  if (a.nd.size() != b.nd.size() || a.dt.size() != b.dt.size()) return false;
  for (std::size_t i = 0; i < a.nd.size(); ++i)
    if (!same(a.nd[i], b.nd[i])) return false;
  for (std::size_t i = 0; i < a.dt.size(); ++i)
    if (!same(a.dt[i], b.dt[i])) return false;
  return true;
}

}  // namespace tamrel::testing
