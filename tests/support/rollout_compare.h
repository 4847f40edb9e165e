// Bit-for-bit comparisons of rollout results and of rolled-out cube
// decisions, every field included.
#pragma once

#include "engine/rollout/rollout_config.h"
#include "tests/support/bits.h"

namespace tamrel::testing {

// Every member goes through same_bits, so 0.0 against -0.0 is a mismatch and a NaN matches only an
// identical NaN.
inline bool same(const RolloutResult& a, const RolloutResult& b) {
  // Compilation fails once the struct's size stops equalling four doubles and two Probs, as when a
  // member is added without a comparison below.
  static_assert(sizeof(RolloutResult) == 4 * sizeof(double) + 2 * sizeof(Probs), "a field is not compared");
  return same_bits(a.equity, b.equity) && same_bits(a.std_error, b.std_error) &&
         same_bits(a.mean_probs, b.mean_probs) && same_bits(a.prob_std_errors, b.prob_std_errors) &&
         same_bits(a.scalar_vr_equity, b.scalar_vr_equity) && same_bits(a.scalar_vr_se, b.scalar_vr_se);
}

inline bool same(const CubefulRolloutDecision& a, const CubefulRolloutDecision& b) {
  // Same guard with eight doubles: the equities and their standard errors for no-double,
  // double-take and cubeless, plus the scalar VR pair.
  static_assert(sizeof(CubefulRolloutDecision) == 8 * sizeof(double) + 2 * sizeof(Probs), "a field is not compared");
  return same_bits(a.equity_nd, b.equity_nd) && same_bits(a.equity_nd_se, b.equity_nd_se) &&
         same_bits(a.equity_dt, b.equity_dt) && same_bits(a.equity_dt_se, b.equity_dt_se) &&
         same_bits(a.cubeless_equity, b.cubeless_equity) && same_bits(a.cubeless_se, b.cubeless_se) &&
         same_bits(a.probs, b.probs) && same_bits(a.prob_std_errors, b.prob_std_errors) &&
         same_bits(a.scalar_vr_equity, b.scalar_vr_equity) && same_bits(a.scalar_vr_se, b.scalar_vr_se);
}

}  // namespace tamrel::testing
