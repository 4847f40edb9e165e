// Money-play cube arithmetic, the cubeful dispatch and the 1-ply cube
// decision, against hand-worked values.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/board/board.h"
#include "engine/cube/cube.h"
#include "engine/cube/match_equity.h"
#include "tests/support/cube_states.h"
#include "tests/support/errors.h"

using namespace tamrel;
using tamrel::testing::match_cube;
using tamrel::testing::NOTHING_THROWN;
using tamrel::testing::thrown_message;

namespace {

constexpr float kTol = 2e-5f;

CubeInfo money_cube(CubeOwner owner, bool jacoby = false, bool beaver = false) {
  CubeInfo c(1, owner);
  c.jacoby = jacoby;
  c.beaver = beaver;
  return c;
}

}  // namespace

TEST(CubeInfo, Defaults) {
  const CubeInfo a;
  const CubeInfo b(1, CubeOwner::CENTERED);
  for (const CubeInfo& c : {a, b}) {
    EXPECT_EQ(c.cube_value, 1);
    EXPECT_EQ(c.owner, CubeOwner::CENTERED);
    EXPECT_EQ(c.away1, 0);
    EXPECT_EQ(c.away2, 0);
    EXPECT_FALSE(c.is_crawford);
    EXPECT_EQ(c.cube_x_override, -1.0f);
    EXPECT_FALSE(c.jacoby);
    EXPECT_FALSE(c.beaver);
    EXPECT_EQ(c.max_cube_value, 0);
  }
  static_assert(sizeof(CubeOwner) == 4, "32-bit enumeration");
}

TEST(MoneyCube, ComputeWL) {
  float W, L;
  compute_WL(keep_raw_values({0.0f, 0.0f, 0.0f, 0.3f, 0.1f}), W, L);
  EXPECT_EQ(W, 1.0f);
  EXPECT_FLOAT_EQ(L, 1.4f);
  compute_WL(keep_raw_values({1.0f, 0.5f, 0.1f, 0.0f, 0.0f}), W, L);
  EXPECT_FLOAT_EQ(W, 1.6f);
  EXPECT_EQ(L, 1.0f);
  compute_WL(keep_raw_values({0.7f, 0.2f, 0.0f, 0.06f, 0.0f}), W, L);
  EXPECT_NEAR(W, 1.0f + 0.2f / 0.7f, 1e-6f);
  EXPECT_NEAR(L, 1.2f, 1e-6f);
}

TEST(MoneyCube, LiveCubeWithoutGammons) {
  // W = L = 1: take point 0.2, cash point 0.8.
  EXPECT_NEAR(money_live(1, 1, 0.7f, CubeOwner::CENTERED, false), 2.0f / 3.0f, 1e-6f);
  EXPECT_NEAR(money_live(1, 1, 0.7f, CubeOwner::PLAYER, false), 0.75f, 1e-6f);
  EXPECT_NEAR(money_live(1, 1, 0.7f, CubeOwner::OPPONENT, false), 0.25f, 1e-6f);
  EXPECT_NEAR(money_live(1, 1, 0.1f, CubeOwner::CENTERED, false), -1.0f, 1e-6f);
  EXPECT_NEAR(money_live(1, 1, 0.9f, CubeOwner::CENTERED, false), 1.0f, 1e-6f);
}

TEST(MoneyCube, JacobyFlattensOnlyTheCentredCube) {
  // Large gammon values: without Jacoby the outer segments go beyond +-1.
  const float W = 2.0f, L = 1.8f;
  const float TP = (L - 0.5f) / (W + L + 0.5f), CP = (L + 1.0f) / (W + L + 0.5f);
  for (float p : {0.0f, 0.5f * TP}) {
    EXPECT_EQ(money_live(W, L, p, CubeOwner::CENTERED, true), -1.0f);
    EXPECT_LT(money_live(W, L, p, CubeOwner::CENTERED, false), -1.0f);
  }
  for (float p : {CP, 0.5f * (CP + 1.0f), 1.0f}) EXPECT_EQ(money_live(W, L, p, CubeOwner::CENTERED, true), 1.0f);
  EXPECT_GT(money_live(W, L, 1.0f, CubeOwner::CENTERED, false), 1.0f);
  EXPECT_EQ(money_live(W, L, 0.95f, CubeOwner::PLAYER, true), money_live(W, L, 0.95f, CubeOwner::PLAYER, false));
  EXPECT_EQ(money_live(W, L, 0.95f, static_cast<CubeOwner>(7), false), 0.0f);
}

TEST(MoneyCube, EfficiencyBlend) {
  const PossibleProbs pr = keep_raw_values({0.7f, 0.2f, 0.0f, 0.05f, 0.0f});
  const float cubeless = 0.55f;
  // x = 0: the dead cube (the cubeless equity, or 2p - 1 under Jacoby).
  EXPECT_NEAR(cl2cf_money(pr, CubeOwner::CENTERED, 0.0f), cubeless, 1e-6f);
  EXPECT_NEAR(cl2cf_money(pr, CubeOwner::CENTERED, 0.0f, true), 0.4f, 1e-6f);
  // x = 1: the live cube alone. Centred middle segment: 0.866667 by hand.
  EXPECT_NEAR(cl2cf_money(pr, CubeOwner::CENTERED, 1.0f), 0.8666667f, kTol);
  EXPECT_NEAR(cl2cf_money(pr, CubeOwner::OPPONENT, 1.0f), 0.4f, kTol);
  EXPECT_NEAR(cl2cf_money(pr, CubeOwner::CENTERED, 0.68f), 0.68f * 0.8666667f + 0.32f * cubeless, kTol);
}

TEST(MoneyCube, CubeEfficiency) {
  const Probs pr{};
  EXPECT_EQ(cube_efficiency(pr, false, 10, 300), 0.68f);
  EXPECT_EQ(cube_efficiency(pr, true, 40, 40), 0.6f);
  EXPECT_EQ(cube_efficiency(pr, true, 40, 41), 0.55f + 0.000625f * 81.0f);
  EXPECT_NEAR(cube_efficiency(pr, true, 40, 41), 0.600625f, 1e-6f);
  EXPECT_NEAR(cube_efficiency(pr, true, 100, 100), 0.675f, 1e-6f);
  EXPECT_EQ(cube_efficiency(pr, true, 120, 120), 0.7f);
  EXPECT_EQ(cube_efficiency(pr, true, 300, 300), 0.7f);
}

TEST(Cl2cf, Dispatch) {
  const PossibleProbs pr = keep_raw_values({0.62f, 0.18f, 0.02f, 0.1f, 0.01f});
  const float cubeless = 2 * 0.62f - 1 + 0.18f + 0.02f - 0.1f - 0.01f;
  CubeInfo c = money_cube(CubeOwner::CENTERED, true);
  EXPECT_EQ(cl2cf(pr, c, 0.68f), cl2cf_money(pr, CubeOwner::CENTERED, 0.68f, true));
  c.cube_value = 8;  // money play ignores the cube value
  EXPECT_EQ(cl2cf(pr, c, 0.68f), cl2cf_money(pr, CubeOwner::CENTERED, 0.68f, true));
  c.owner = CubeOwner::PLAYER;  // owned cube: no Jacoby rule
  EXPECT_EQ(cl2cf(pr, c, 0.68f), cl2cf_money(pr, CubeOwner::PLAYER, 0.68f, false));
  c.max_cube_value = 8;  // dead cube
  EXPECT_NEAR(cl2cf(pr, c, 0.68f), cubeless, 1e-6f);

  CubeInfo m = match_cube(5, 7, 2, CubeOwner::CENTERED);
  EXPECT_EQ(cl2cf(pr, m, 0.68f), mwc2eq(cl2cf_match(pr, m, 0.68f), 5, 7, 2, false));
  m.max_cube_value = 2;
  EXPECT_EQ(cl2cf(pr, m, 0.68f), mwc2eq(cubeless_mwc(pr, 5, 7, 2, false), 5, 7, 2, false));
  m.max_cube_value = 0;  // no cap: live
  EXPECT_NE(cl2cf(pr, m, 0.68f), mwc2eq(cubeless_mwc(pr, 5, 7, 2, false), 5, 7, 2, false));
}

// Hand-worked money decisions at x = 0.68. Without gammons the take point is
// 0.2 and the cash point 0.8.
struct MoneyCase {
  const char* name;
  Probs probs;
  CubeOwner owner;
  bool jacoby, beaver;
  float x;
  float nd, dt;
  bool dbl, take, beaver_taken;
  float optimal;
};

class MoneyDecision : public ::testing::TestWithParam<MoneyCase> {};

TEST_P(MoneyDecision, HandWorked) {
  const MoneyCase& k = GetParam();
  const CubeDecision d = cube_decision_1ply(keep_raw_values(k.probs), money_cube(k.owner, k.jacoby, k.beaver), k.x);
  EXPECT_NEAR(d.equity_nd, k.nd, kTol);
  EXPECT_NEAR(d.equity_dt, k.dt, kTol);
  EXPECT_EQ(d.equity_dp, 1.0f);
  EXPECT_EQ(d.should_double, k.dbl);
  EXPECT_EQ(d.should_take, k.take);
  EXPECT_EQ(d.is_beaver, k.beaver_taken);
  EXPECT_NEAR(d.optimal_equity, k.optimal, kTol);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoneyDecision,
    ::testing::Values(
        // live 2/3, dead 0.4; after the take live 0.25.
        MoneyCase{"CentredDoubleTake", {0.7f, 0, 0, 0, 0}, CubeOwner::CENTERED, false, false, 0.68f, 0.5813333f, 0.596f,
                  true, true, false, 0.596f},
        MoneyCase{"CentredDoublePass", {0.85f, 0, 0, 0, 0}, CubeOwner::CENTERED, false, false, 0.68f, 0.904f, 1.298f,
                  true, false, false, 1.0f},
        MoneyCase{"CentredNoDouble", {0.6f, 0, 0, 0, 0}, CubeOwner::CENTERED, false, false, 0.68f, 0.2906667f, 0.128f,
                  false, true, false, 0.2906667f},
        // Owning the cube is worth more than turning it.
        MoneyCase{"OwnedNoDouble", {0.7f, 0, 0, 0, 0}, CubeOwner::PLAYER, false, false, 0.68f, 0.638f, 0.596f, false,
                  true, false, 0.638f},
        // No access check: the opponent's cube is judged all the same.
        MoneyCase{"OpponentOwnedJudged", {0.7f, 0, 0, 0, 0}, CubeOwner::OPPONENT, false, false, 0.68f, 0.298f, 0.596f,
                  true, true, false, 0.596f},
        // Gammonish: W = 1.5, L = 1, cash point 2/3. Too good without Jacoby,
        // a double/pass with it (gammons do not count before the double).
        MoneyCase{"TooGood", {0.8f, 0.4f, 0, 0, 0}, CubeOwner::CENTERED, false, false, 0.68f, 1.136f, 1.864f, false,
                  false, false, 1.136f},
        MoneyCase{"JacobyCashes", {0.8f, 0.4f, 0, 0, 0}, CubeOwner::CENTERED, true, false, 0.68f, 0.872f, 1.864f, true,
                  false, false, 1.0f},
        // Jacoby with an owned cube: no effect.
        MoneyCase{"JacobyOwned", {0.7f, 0, 0, 0, 0}, CubeOwner::PLAYER, true, false, 0.68f, 0.638f, 0.596f, false,
                  true, false, 0.638f},
        // DT < 0 with beavers allowed: doubled once more.
        MoneyCase{"Beaver", {0.45f, 0, 0, 0, 0}, CubeOwner::CENTERED, false, true, 0.68f, -0.1453333f, -1.148f, false,
                  true, true, -0.1453333f},
        MoneyCase{"NoBeaver", {0.45f, 0, 0, 0, 0}, CubeOwner::CENTERED, false, false, 0.68f, -0.1453333f, -0.574f,
                  false, true, false, -0.1453333f},
        // ND equal to min(DT, 1): the test is strict, no double.
        MoneyCase{"TieAtCash", {0.9f, 0, 0, 0, 0}, CubeOwner::CENTERED, false, false, 1.0f, 1.0f, 1.5f, false, false,
                  false, 1.0f},
        MoneyCase{"TieAtZero", {0.5f, 0, 0, 0, 0}, CubeOwner::CENTERED, false, true, 0.0f, 0.0f, 0.0f, false, true,
                  false, 0.0f}),
    [](const ::testing::TestParamInfo<MoneyCase>& i) { return std::string(i.param.name); });

TEST(MoneyDecision, JacobyGammonsChangeOnlyNoDouble) {
  const PossibleProbs pr = keep_raw_values({0.7f, 0.2f, 0.0f, 0.05f, 0.0f});
  const CubeDecision j = cube_decision_1ply(pr, money_cube(CubeOwner::CENTERED, true), 0.68f);
  const CubeDecision n = cube_decision_1ply(pr, money_cube(CubeOwner::CENTERED, false), 0.68f);
  EXPECT_NEAR(j.equity_nd, 0.7173333f, kTol);
  EXPECT_NEAR(n.equity_nd, 0.7653333f, kTol);
  EXPECT_EQ(j.equity_dt, n.equity_dt);
  EXPECT_NEAR(j.equity_dt, 0.896f, kTol);
}

TEST(MoneyDecision, DeadCube) {
  CubeInfo c = money_cube(CubeOwner::CENTERED);
  c.cube_value = 4;
  c.max_cube_value = 4;
  const CubeDecision d = cube_decision_1ply(keep_raw_values({0.9f, 0.3f, 0.0f, 0.0f, 0.0f}), c, 0.68f);
  EXPECT_NEAR(d.equity_nd, 1.1f, 1e-6f);
  EXPECT_EQ(d.equity_nd, d.equity_dt);
  EXPECT_EQ(d.equity_nd, d.optimal_equity);
  EXPECT_EQ(d.equity_dp, 1.0f);
  EXPECT_FALSE(d.should_double);
  EXPECT_TRUE(d.should_take);
}

// A double that reaches the cap leaves a dead cube: taken, it is worth twice
// the cubeless equity, and it cannot be beavered (a beaver would pass the
// cap). A cap above the doubled cube changes nothing, but where a beaver
// would bring the cube to it: the beavered cube is dead then, worth four
// times the cubeless equity, and taken as a beaver only where that is
// less. Without gammons the cubeless equity is 2p - 1; the live values are
// those of the table above.
TEST(MoneyDecision, DoubleThatReachesTheCapIsValuedWithADeadCube) {
  struct Case {
    const char* name;
    Probs probs;
    int cube, cap;
    bool beaver;
    float dt;
    bool dbl, is_beaver;
  };
  for (const Case& k : {
           Case{"live without a cap", {0.7f, 0, 0, 0, 0}, 1, 0, false, 0.596f, true, false},
           Case{"live below the cap", {0.7f, 0, 0, 0, 0}, 1, 4, false, 0.596f, true, false},
           Case{"the cap", {0.7f, 0, 0, 0, 0}, 1, 2, false, 0.8f, true, false},
           Case{"a 2-cube to the cap", {0.7f, 0, 0, 0, 0}, 2, 4, false, 0.8f, true, false},
           // 0.6 - 1 + 0.3 + 0.05 - 0.1: gammons count on the dead cube.
           Case{"gammons", {0.6f, 0.3f, 0.05f, 0.1f, 0}, 1, 2, false, 0.9f, true, false},
           // No double with a live cube (0.128 < 0.2906667); a double with
           // a dead one.
           Case{"a double only at the cap", {0.6f, 0, 0, 0, 0}, 1, 2, false, 0.4f, true, false},
           Case{"no double below the cap", {0.6f, 0, 0, 0, 0}, 1, 4, false, 0.128f, false, false},
           Case{"no beaver at the cap", {0.45f, 0, 0, 0, 0}, 1, 2, true, -0.2f, false, false},
           Case{"a beaver below the cap", {0.45f, 0, 0, 0, 0}, 1, 8, true, -1.148f, false, true},
           // 4 x (0.9 - 1) = -0.4 beavered to the cap, above the take.
           Case{"a take where a beaver would reach the cap", {0.45f, 0, 0, 0, 0}, 1, 4, true, -0.574f, false, false},
           // 4 x (0.2 - 1) = -3.2 beavered to the cap, below the take.
           Case{"a beaver to the cap", {0.1f, 0, 0, 0, 0}, 1, 4, true, -3.2f, false, true}}) {
    CubeInfo c = money_cube(CubeOwner::CENTERED, false, k.beaver);
    c.cube_value = k.cube;
    c.max_cube_value = k.cap;
    const CubeDecision d = cube_decision_1ply(keep_raw_values(k.probs), c, 0.68f);
    EXPECT_NEAR(d.equity_dt, k.dt, kTol) << k.name;
    EXPECT_EQ(d.is_beaver, k.is_beaver) << k.name;
    EXPECT_EQ(d.should_double, k.dbl) << k.name;
    EXPECT_EQ(d.should_take, d.equity_dt <= 1.0f) << k.name;
    EXPECT_EQ(d.optimal_equity, k.dbl ? std::min(d.equity_dt, 1.0f) : d.equity_nd) << k.name;
  }
}

TEST(CubeDecisionBoard, EfficiencyFromOverrideOrPosition) {
  const Board start = starting_board();
  const PossibleProbs pr = keep_raw_values({0.7f, 0.2f, 0.0f, 0.05f, 0.0f});
  CubeInfo c = money_cube(CubeOwner::CENTERED);
  auto same = [](const CubeDecision& a, const CubeDecision& b) {
    return a.equity_nd == b.equity_nd && a.equity_dt == b.equity_dt && a.should_double == b.should_double;
  };
  // Contact position: x = 0.68; as a race, 334 pips in total: 0.7.
  EXPECT_TRUE(same(cube_decision_1ply(pr, c, start, false), cube_decision_1ply(pr, c, 0.68f)));
  EXPECT_TRUE(same(cube_decision_1ply(pr, c, start, true), cube_decision_1ply(pr, c, 0.7f)));
  c.cube_x_override = 0.0f;  // zero is a valid override
  EXPECT_TRUE(same(cube_decision_1ply(pr, c, start, false), cube_decision_1ply(pr, c, 0.0f)));
  c.cube_x_override = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(same(cube_decision_1ply(pr, c, start, false), cube_decision_1ply(pr, c, 0.68f)));
}

// Match decisions. At 2-away 2-away with cube 1 the cash points are both
// MET_PRE[0][1] = 0.67736; without gammons the live centred MWC is p, and
// after a take the cube (2) is dead with MWC p.
struct MatchCase {
  const char* name;
  Probs probs;
  CubeInfo cube;
  float nd, dt, dp;
  bool dbl, take;
  float optimal;
};

class MatchDecision : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchDecision, HandWorked) {
  const MatchCase& k = GetParam();
  const CubeDecision d = cube_decision_1ply(keep_raw_values(k.probs), k.cube, 0.68f);
  EXPECT_NEAR(d.equity_nd, k.nd, kTol);
  EXPECT_NEAR(d.equity_dt, k.dt, kTol);
  EXPECT_NEAR(d.equity_dp, k.dp, kTol);
  EXPECT_EQ(d.should_double, k.dbl);
  EXPECT_EQ(d.should_take, k.take);
  EXPECT_FALSE(d.is_beaver);
  EXPECT_NEAR(d.optimal_equity, k.optimal, kTol);
}

// Equity at 2-away 2-away, cube 1: (2 mwc - 1) / 0.35472.
constexpr float eq22(float mwc) { return (2.0f * mwc - 1.0f) / 0.35472f; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchDecision,
    ::testing::Values(
        // nd = 0.68 * 0.6 + 0.32 * (0.6 * 0.67736 + 0.4 * 0.32264) = 0.5793510.
        MatchCase{"TwoAwayDoubleTake", {0.6f, 0, 0, 0, 0}, match_cube(2, 2, 1, CubeOwner::CENTERED), eq22(0.579351f),
                  eq22(0.6f), 1.0f, true, true, eq22(0.6f)},
        // nd = 0.68 * 0.67736 + 0.32 * 0.570944 = 0.6433069; dt 0.7 > dp.
        MatchCase{"TwoAwayDoublePass", {0.7f, 0, 0, 0, 0}, match_cube(2, 2, 1, CubeOwner::CENTERED), eq22(0.6433069f),
                  eq22(0.7f), 1.0f, true, false, 1.0f},
        MatchCase{"TwoAwayNoDouble", {0.45f, 0, 0, 0, 0}, match_cube(2, 2, 1, CubeOwner::CENTERED), eq22(0.4603245f),
                  eq22(0.45f), 1.0f, false, true, eq22(0.4603245f)},
        // Crawford game: cubeless; 3-away against 1-away that is 2p - 1.
        MatchCase{"Crawford", {0.4f, 0, 0, 0, 0}, match_cube(3, 1, 1, CubeOwner::CENTERED, true), -0.2f,
                  (2 * 0.4f * 0.5f - 0.48803f) / 0.48803f, 1.0f, false, true, -0.2f},
        // After the Crawford game the trailer doubles whatever p:
        // dt = p * MET_POST_CRAWFORD[0] at a cube of 2, dp = 0.48803.
        // nd: the player's cash point is 0.48803 / 0.5, the opponent's 1, so
        // the live MWC is 0.05 and nd = 0.034 + 0.32 * 0.048803.
        MatchCase{"PostCrawfordTrailer", {0.1f, 0, 0, 0, 0}, match_cube(3, 1, 1, CubeOwner::CENTERED), -0.7966643f,
                  (2 * 0.1f * 0.5f - 0.48803f) / 0.48803f, 1.0f, true, true, (2 * 0.1f * 0.5f - 0.48803f) / 0.48803f},
        // The opponent holds the cube: no double and a take, whatever the
        // position.
        // Opponent shape above the take point 0.32264:
        // nd = 0.68 * (0.32264 + 0.35472 * 0.37736 / 0.67736) + 0.32 * 0.570944.
        MatchCase{"OpponentOwns", {0.7f, 0, 0, 0, 0}, match_cube(2, 2, 1, CubeOwner::OPPONENT), eq22(0.5364761f),
                  eq22(0.7f), 1.0f, false, true, eq22(0.5364761f)}),
    [](const ::testing::TestParamInfo<MatchCase>& i) { return std::string(i.param.name); });

TEST(MatchDecision, PostCrawfordTrailerAlwaysDoubles) {
  for (float p : {0.0f, 0.3f, 0.6f, 1.0f}) {
    const CubeDecision d =
        cube_decision_1ply(keep_raw_values({p, 0, 0, 0, 0}), match_cube(3, 1, 1, CubeOwner::CENTERED), 0.68f);
    EXPECT_TRUE(d.should_double) << p;
  }
}

// At a match score a double that reaches the cap is valued with the
// cubeless match winning chance at the doubled cube, worked here from the
// table: at 5-away 5-away a won 2-cube leaves 3-away 5-away, a won gammon
// 1-away 5-away before the Crawford game, a won backgammon the match. The
// equity scale is the current cube's: W and L of one point.
TEST(MatchDecision, DoubleThatReachesTheCapIsValuedWithADeadCube) {
  const PossibleProbs pr = keep_raw_values({0.6f, 0.2f, 0.01f, 0.1f, 0.0f});
  const float mwc = (0.6f - 0.2f) * get_met(3, 5, false) + (0.2f - 0.01f) * get_met(1, 5, false) + 0.01f * 1.0f +
                    (1.0f - 0.6f - 0.1f) * get_met(5, 3, false) + 0.1f * get_met(5, 1, false);
  const float w = get_met(4, 5, false), l = get_met(5, 4, false);
  const float dead_dt = (2.0f * mwc - (w + l)) / (w - l);

  CubeInfo c = match_cube(5, 5, 1, CubeOwner::CENTERED);
  const CubeDecision live = cube_decision_1ply(pr, c, 0.68f);
  c.max_cube_value = 4;
  const CubeDecision below = cube_decision_1ply(pr, c, 0.68f);
  EXPECT_EQ(below.equity_dt, live.equity_dt);
  EXPECT_EQ(below.equity_nd, live.equity_nd);
  c.max_cube_value = 2;
  const CubeDecision d = cube_decision_1ply(pr, c, 0.68f);
  EXPECT_NEAR(d.equity_dt, dead_dt, kTol);
  EXPECT_GT(std::fabs(live.equity_dt - dead_dt), 0.05f);
  EXPECT_EQ(d.equity_nd, live.equity_nd);
  EXPECT_EQ(d.equity_dp, live.equity_dp);
  EXPECT_EQ(d.should_take, d.equity_dt <= d.equity_dp);
  EXPECT_EQ(d.should_double, std::min(d.equity_dt, d.equity_dp) > d.equity_nd);
  // A 2-cube capped at 4: a single game at the 4-cube leaves 1-away
  // 5-away or 5-away 1-away, a gammon ends the match.
  c = match_cube(5, 5, 2, CubeOwner::PLAYER);
  c.max_cube_value = 4;
  const float mwc4 = (0.6f - 0.2f) * get_met(1, 5, false) + 0.2f + (1.0f - 0.6f - 0.1f) * get_met(5, 1, false);
  const float w2 = get_met(3, 5, false), l2 = get_met(5, 3, false);
  EXPECT_NEAR(cube_decision_1ply(pr, c, 0.68f).equity_dt, (2.0f * mwc4 - (w2 + l2)) / (w2 - l2), kTol);
}

TEST(MatchDecision, DeadCube) {
  CubeInfo c = match_cube(5, 4, 2, CubeOwner::CENTERED);
  c.max_cube_value = 2;
  const PossibleProbs pr = keep_raw_values({0.64f, 0.2f, 0.01f, 0.1f, 0.0f});
  const CubeDecision d = cube_decision_1ply(pr, c, 0.68f);
  EXPECT_EQ(d.equity_nd, mwc2eq(cubeless_mwc(pr, 5, 4, 2, false), 5, 4, 2, false));
  EXPECT_EQ(d.equity_nd, d.equity_dt);
  EXPECT_EQ(d.equity_nd, d.optimal_equity);
  EXPECT_EQ(d.equity_dp, mwc2eq(dp_mwc(5, 4, 2, false), 5, 4, 2, false));
  EXPECT_FALSE(d.should_double);
  EXPECT_TRUE(d.should_take);
}

TEST(CubeStates, ScoresAreMoneyOrAMatchOfUpTo25Points) {
  for (auto [a1, a2] : {std::pair{0, 0}, {1, 1}, {25, 25}, {1, 25}, {7, 3}})
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { check_match_score(a1, a2); }), NOTHING_THROWN)
        << a1 << " " << a2;
  for (auto [a1, a2] : {std::pair{-1, -1}, {0, 5}, {5, 0}, {26, 26}, {25, 26}, {100, 100}, {INT_MAX, INT_MAX},
                        {INT_MIN, 3}})
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { check_match_score(a1, a2); }),
              "away1 and away2 must both be 0 (money) or both between 1 and 25, got " + std::to_string(a1) +
                  " and " + std::to_string(a2));
}

TEST(CubeStates, CubeValuesAndEfficiencyOverrides) {
  EXPECT_EQ(thrown_message<std::invalid_argument>([] { check_cube_value(1); }), NOTHING_THROWN);
  EXPECT_EQ(thrown_message<std::invalid_argument>([] { check_cube_value(INT_MAX); }), NOTHING_THROWN);
  for (int v : {0, -1, INT_MIN})
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { check_cube_value(v); }),
              "cube_value must be at least 1, got " + std::to_string(v));

  // Negative (minus infinity too) and NaN mean "compute it"; 0 to 1 are
  // used as given.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float x : {-1.0f, -1e30f, -inf, nan, 0.0f, 0.68f, 1.0f})
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { check_cube_x_override(x); }), NOTHING_THROWN) << x;
  const std::string rule = "cube_x_override must be at most 1 (negative to compute it from the position), got ";
  EXPECT_EQ(thrown_message<std::invalid_argument>([] { check_cube_x_override(1.5f); }), rule + "1.5");
  EXPECT_EQ(thrown_message<std::invalid_argument>([] { check_cube_x_override(1e30f); }), rule + "1e+30");
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { check_cube_x_override(inf); }), rule + "inf");

  // All three on one state, cube value first.
  CubeInfo c(0, CubeOwner::CENTERED);
  c.away1 = 26;
  c.cube_x_override = 2.0f;
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { check_cube_state(c); }),
            "cube_value must be at least 1, got 0");
  c.cube_value = 2;
  EXPECT_NE(thrown_message<std::invalid_argument>([&] { check_cube_state(c); }).find("got 26 and 0"),
            std::string::npos);
  c.away2 = 3;
  c.away1 = 5;
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { check_cube_state(c); }), rule + "2");
  c.cube_x_override = -1.0f;
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { check_cube_state(c); }), NOTHING_THROWN);
}
