// The cube action of a decision rollout: hand-worked cases, and a grid of
// values against a reference, a plain step-by-step transcription of the
// derivation that the engine function must match bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/cube/match_equity.h"
#include "engine/rollout/decision_action.h"
#include "tests/support/cube_states.h"

using namespace tamrel;
using tamrel::testing::match_cube;
using tamrel::testing::money;

namespace {

CubefulRolloutDecision rolled(double nd, double dt, double nd_se = 0.01, double dt_se = 0.02,
                              double cubeless = 0.05, double cubeless_se = 0.03) {
  return CubefulRolloutDecision{nd, nd_se, dt, dt_se, cubeless, cubeless_se};
}

// The reference: the derivation written out step by step, apart from the
// engine's code for it.
RolloutCubeAction reference(const CubefulRolloutDecision& d, const CubeInfo& c) {
  const float ND = static_cast<float>(d.equity_nd);
  const float DT = static_cast<float>(d.equity_dt);
  float nd_se = static_cast<float>(d.equity_nd_se);
  float dt_se = static_cast<float>(d.equity_dt_se);
  bool can_double;
  if (c.max_cube_value > 0 && c.cube_value >= c.max_cube_value)
    can_double = false;
  else if (!c.is_money())
    can_double = can_double_match(c.away1, c.away2, c.cube_value, c.owner, c.is_crawford);
  else
    can_double = c.owner == CubeOwner::CENTERED || c.owner == CubeOwner::PLAYER;
  float nd, dt, dp, optimal;
  bool should_double = false, should_take = true, is_beaver = false;
  if (c.is_money()) {
    nd = ND;
    dt = DT;
    // The taker's beaver: the cube four times, never past the cap. Below
    // it the beavered cube is live (twice the taken double, with the
    // rolled-out error), at it dead (four times the cubeless equity, with
    // twice the cubeless error); beavered only where that is less.
    const long long beavered = 4LL * c.cube_value;
    bool beaver = false;
    if (c.beaver && (c.max_cube_value <= 0 || beavered <= c.max_cube_value)) {
      const bool at_cap = c.max_cube_value > 0 && beavered >= c.max_cube_value;
      const float value = at_cap ? 4.0f * static_cast<float>(d.cubeless_equity) : 2.0f * DT;
      if (value < DT) {
        beaver = true;
        dt = value;
        if (at_cap) dt_se = 2.0f * static_cast<float>(d.cubeless_se);
      }
    }
    dp = 1.0f;
    if (can_double) {
      should_double = std::min(dt, 1.0f) > nd;
      should_take = dt <= 1.0f;
      is_beaver = beaver;
    }
    optimal = should_double ? std::min(dt, 1.0f) : nd;
  } else {
    const int a1 = c.away1, a2 = c.away2, cv = c.cube_value;
    const bool crawford = c.is_crawford;
    const float dpm = dp_mwc(a1, a2, cv, crawford);
    if (can_double) {
      should_take = dpm >= DT;
      should_double = (a1 > 1 && a2 == 1 && !crawford) || std::min(dpm, DT) > ND;
    }
    auto eq = [&](float mwc) { return mwc2eq(mwc, a1, a2, cv, crawford); };
    nd = eq(ND);
    dt = eq(DT);
    dp = eq(dpm);
    optimal = should_double ? std::min(dp, dt) : nd;
    auto scaled = [&](float s, float x) {
      const float h = std::max(0.001f, s);
      return s * std::fabs(eq(x + h) - eq(x - h)) / (2.0f * h);
    };
    nd_se = scaled(nd_se, ND);
    dt_se = scaled(dt_se, DT);
  }
  RolloutCubeAction r;
  r.decision.equity_nd = nd;
  r.decision.equity_dt = dt;
  r.decision.equity_dp = dp;
  r.decision.should_double = should_double;
  r.decision.should_take = should_take;
  r.decision.optimal_equity = optimal;
  r.decision.is_beaver = is_beaver;
  r.equity_nd_se = nd_se;
  r.equity_dt_se = dt_se;
  return r;
}

void expect_same(const RolloutCubeAction& a, const RolloutCubeAction& b) {
  EXPECT_EQ(a.decision.equity_nd, b.decision.equity_nd);
  EXPECT_EQ(a.decision.equity_dt, b.decision.equity_dt);
  EXPECT_EQ(a.decision.equity_dp, b.decision.equity_dp);
  EXPECT_EQ(a.decision.should_double, b.decision.should_double);
  EXPECT_EQ(a.decision.should_take, b.decision.should_take);
  EXPECT_EQ(a.decision.optimal_equity, b.decision.optimal_equity);
  EXPECT_EQ(a.decision.is_beaver, b.decision.is_beaver);
  EXPECT_EQ(a.equity_nd_se, b.equity_nd_se);
  EXPECT_EQ(a.equity_dt_se, b.equity_dt_se);
}

}  // namespace

TEST(RolloutCubeAction, OpponentOwnedMoneyCube) {
  CubeInfo c = money(CubeOwner::OPPONENT, false, true);
  const RolloutCubeAction a = rollout_cube_action(rolled(0.2, -0.3), c);
  EXPECT_FALSE(a.decision.should_double);
  EXPECT_TRUE(a.decision.should_take);
  EXPECT_EQ(a.decision.equity_dp, 1.0f);
  EXPECT_EQ(a.decision.optimal_equity, 0.2f);
  EXPECT_EQ(a.decision.equity_dt, -0.6f);  // the value is beavered all the same
  EXPECT_FALSE(a.decision.is_beaver);       // but no beaver is reported without a double
  EXPECT_EQ(a.equity_nd_se, 0.01f);
  EXPECT_EQ(a.equity_dt_se, 0.02f);
}

TEST(RolloutCubeAction, BeaveredMoneyDouble) {
  const RolloutCubeAction a = rollout_cube_action(rolled(-0.7, -0.3), money(CubeOwner::CENTERED, false, true));
  EXPECT_TRUE(a.decision.is_beaver);
  EXPECT_EQ(a.decision.equity_dt, -0.6f);
  EXPECT_TRUE(a.decision.should_double);
  EXPECT_TRUE(a.decision.should_take);
  EXPECT_EQ(a.decision.optimal_equity, -0.6f);
  EXPECT_EQ(a.equity_dt_se, 0.02f);  // the rolled-out error, not doubled
}

TEST(RolloutCubeAction, TrailerAfterCrawfordAndDeadCube) {
  // 3-away against 1-away after the Crawford game: a double whatever the values.
  const RolloutCubeAction t = rollout_cube_action(rolled(0.40, 0.20), match_cube(3, 1, 1, CubeOwner::CENTERED));
  EXPECT_TRUE(t.decision.should_double);
  const float W = get_met_after(3, 1, 1, true, false);
  const float L = get_met_after(3, 1, 1, false, false);
  EXPECT_NEAR(t.equity_nd_se, 0.01f * 2.0f / (W - L), 1e-5f);
  CubeInfo dead = money();
  dead.max_cube_value = 1;
  const RolloutCubeAction d = rollout_cube_action(rolled(0.1, 0.9), dead);
  EXPECT_FALSE(d.decision.should_double);
  EXPECT_TRUE(d.decision.should_take);
  EXPECT_EQ(d.decision.optimal_equity, 0.1f);
}

TEST(RolloutCubeAction, EqualsTheReferenceDerivationBitForBit) {
  std::vector<CubeInfo> cubes;
  for (CubeOwner o : {CubeOwner::CENTERED, CubeOwner::PLAYER, CubeOwner::OPPONENT}) {
    cubes.push_back(money(o));
    cubes.push_back(money(o, true, true));
    for (int a1 : {1, 2, 3, 5, 9})
      for (int a2 : {1, 2, 4, 7})
        for (bool crawford : {false, true})
          if (!crawford || a1 == 1 || a2 == 1) cubes.push_back(match_cube(a1, a2, 1, o, crawford));
    cubes.push_back(match_cube(7, 5, 2, o));
  }
  CubeInfo capped = money();
  capped.cube_value = 2;
  capped.max_cube_value = 2;
  cubes.push_back(capped);
  // Beavers to the cap (1 at 4, 2 at 8), past it (1 at 2 and 3) and below
  // it (1 at 8).
  for (auto [value, cap] : {std::pair{1, 4}, {2, 8}, {1, 2}, {1, 3}, {1, 8}}) {
    CubeInfo b = money(CubeOwner::CENTERED, false, true);
    b.cube_value = value;
    b.max_cube_value = cap;
    cubes.push_back(b);
  }
  for (const CubeInfo& c : cubes) {
    const bool match = !c.is_money();
    for (double nd : {-0.9, -0.35, 0.0, 0.3, 0.55, 0.98})
      for (double dt : {-1.4, -0.2, 0.25, 0.5, 0.8, 1.3})
        for (double se : {0.0, 0.004, 0.05}) {
          const double cubeless = dt / 3.0 - 0.1;
          const CubefulRolloutDecision d = match ? rolled(0.5 + nd / 2.0, 0.5 + dt / 3.0, se, 2.0 * se)
                                                 : rolled(nd, dt, se, 2.0 * se, cubeless, 1.5 * se);
          SCOPED_TRACE(::testing::Message() << "away " << c.away1 << "-" << c.away2 << " owner "
                                            << static_cast<int>(c.owner) << " nd " << nd << " dt " << dt);
          expect_same(rollout_cube_action(d, c), reference(d, c));
        }
  }
}
