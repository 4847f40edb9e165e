// The one cube-action rule: access, the double/pass and taken-double values,
// the beaver, the trailer's automatic double, ties, the reported decision and
// the match error scaling, on hand-worked values.
#include <gtest/gtest.h>

#include "engine/cube/cube.h"
#include "engine/cube/cube_action.h"
#include "engine/cube/match_equity.h"
#include "tests/support/cube_states.h"

using namespace tamrel;
using tamrel::testing::match_cube;
using tamrel::testing::money;

namespace {

// The position's cubeless value, which only a beaver to the cap reads.
constexpr float kCubeless = 0.05f;

CubeInfo capped(CubeInfo c, int cap) {
  c.max_cube_value = cap;
  return c;
}

}  // namespace

TEST(CubeAction, AccessInMoneyPlay) {
  EXPECT_TRUE(may_double(money(CubeOwner::CENTERED)));
  EXPECT_TRUE(may_double(money(CubeOwner::PLAYER)));
  EXPECT_FALSE(may_double(money(CubeOwner::OPPONENT)));
  // A cube that has reached its cap is dead, whoever holds it.
  CubeInfo c = money(CubeOwner::CENTERED);
  c.cube_value = 2;
  EXPECT_FALSE(may_double(capped(c, 2)));
  EXPECT_TRUE(may_double(capped(c, 4)));
}

TEST(CubeAction, AccessInMatchPlay) {
  EXPECT_TRUE(may_double(match_cube(5, 3, 1, CubeOwner::CENTERED)));
  EXPECT_FALSE(may_double(match_cube(5, 3, 1, CubeOwner::OPPONENT)));
  // The Crawford game: nobody doubles.
  EXPECT_FALSE(may_double(match_cube(3, 1, 1, CubeOwner::CENTERED, true)));
  // A cube of 2 already wins a 2-away match.
  EXPECT_FALSE(may_double(match_cube(2, 4, 2, CubeOwner::PLAYER)));
  EXPECT_FALSE(may_double(capped(match_cube(5, 3, 2, CubeOwner::PLAYER), 2)));
}

TEST(CubeAction, PassAndTakeValues) {
  EXPECT_EQ(double_pass_value(money()), 1.0f);
  // 5-away against 3-away, cube 1: a passed double leaves 4-away against 3.
  EXPECT_EQ(double_pass_value(match_cube(5, 3, 1, CubeOwner::CENTERED)), get_met(4, 3, false));
  // Money values are per unit of each state's own cube; winning chances are not.
  EXPECT_EQ(taken_double_value(money(), -0.3f), -0.6f);
  EXPECT_EQ(taken_double_value(match_cube(5, 3, 1, CubeOwner::CENTERED), 0.4f), 0.4f);
}

TEST(CubeAction, MoneyDoubleTakeAndPass) {
  const CubeAction take = cube_action(money(), 0.5f, 0.8f, kCubeless, DECISION_RULE);
  EXPECT_TRUE(take.doubles);
  EXPECT_TRUE(take.takes);
  EXPECT_EQ(take.value(), 0.8f);

  const CubeAction pass = cube_action(money(), 0.9f, 1.4f, kCubeless, DECISION_RULE);
  EXPECT_TRUE(pass.doubles);
  EXPECT_FALSE(pass.takes);
  EXPECT_EQ(pass.value(), 1.0f);  // the cube is cashed

  const CubeAction hold = cube_action(money(), 0.6f, 0.5f, kCubeless, DECISION_RULE);
  EXPECT_FALSE(hold.doubles);
  EXPECT_TRUE(hold.takes);
  EXPECT_EQ(hold.value(), 0.6f);
}

TEST(CubeAction, OwnerAndDeadCubeInMoneyPlay) {
  // The opponent holds the cube: no double, whatever the values.
  const CubeAction owned = cube_action(money(CubeOwner::OPPONENT), 0.2f, 0.9f, kCubeless, DECISION_RULE);
  EXPECT_FALSE(owned.may_double);
  EXPECT_FALSE(owned.doubles);
  EXPECT_TRUE(owned.takes);
  EXPECT_EQ(owned.value(), 0.2f);
  // The 1-ply money decision judges the double whoever holds it.
  EXPECT_TRUE(cube_action(money(CubeOwner::OPPONENT), 0.2f, 0.9f, kCubeless, ONE_PLY_MONEY_RULE).doubles);
  // A dead cube stays where it is.
  CubeInfo dead = money();
  dead.max_cube_value = 1;
  const CubeAction d = cube_action(dead, 0.2f, 0.9f, kCubeless, DECISION_RULE);
  EXPECT_FALSE(d.doubles);
  EXPECT_EQ(d.value(), 0.2f);
}

TEST(CubeAction, Beaver) {
  // A take worth -0.4 to the doubler is beavered: the cube goes to 4.
  const CubeAction b =
      cube_action(money(CubeOwner::CENTERED, false, true), -0.9f, -0.4f, kCubeless, DECISION_RULE);
  EXPECT_TRUE(b.is_beaver);
  EXPECT_EQ(b.dt, -0.8f);
  EXPECT_TRUE(b.doubles);  // -0.8 still beats -0.9
  EXPECT_TRUE(b.takes);
  EXPECT_EQ(b.value(), -0.8f);
  // Without the option the same double is worth -0.4.
  const CubeAction plain = cube_action(money(), -0.9f, -0.4f, kCubeless, DECISION_RULE);
  EXPECT_FALSE(plain.is_beaver);
  EXPECT_EQ(plain.value(), -0.4f);
  // A beaver is a money matter only, and never of a double worth something.
  EXPECT_FALSE(
      cube_action(money(CubeOwner::CENTERED, false, true), 0.1f, 0.3f, kCubeless, DECISION_RULE).is_beaver);
  CubeInfo m = match_cube(5, 3, 1, CubeOwner::CENTERED);
  m.beaver = true;
  EXPECT_FALSE(cube_action(m, 0.1f, -0.3f, kCubeless, DECISION_RULE).is_beaver);
  // Reported even where no double is possible.
  EXPECT_TRUE(
      cube_action(money(CubeOwner::OPPONENT, false, true), 0.0f, -0.4f, kCubeless, DECISION_RULE).is_beaver);
}

TEST(CubeAction, NoBeaverPastTheCap) {
  // A beaver turns the cube once more: where the double reaches the cap, or
  // the beaver would pass it, the take stays a plain take.
  CubeInfo c = money(CubeOwner::CENTERED, false, true);
  for (int cap : {2, 3}) {
    const CubeAction a = cube_action(capped(c, cap), -0.9f, -0.4f, -0.3f, DECISION_RULE);
    EXPECT_FALSE(a.is_beaver) << cap;
    EXPECT_EQ(a.value(), -0.4f) << cap;
  }
  c.cube_value = 2;
  EXPECT_FALSE(cube_action(capped(c, 4), -0.9f, -0.4f, -0.3f, SEARCH_RULE).is_beaver);
  EXPECT_FALSE(cube_action(capped(c, 6), -0.9f, -0.4f, -0.3f, SEARCH_RULE).is_beaver);
  // Below the cap the beavered cube is live: twice the taken double.
  c.cube_value = 1;
  const CubeAction live = cube_action(capped(c, 8), -0.9f, -0.4f, 0.5f, DECISION_RULE);
  EXPECT_TRUE(live.is_beaver);
  EXPECT_EQ(live.dt, -0.8f);
}

TEST(CubeAction, ABeaverToTheCapIsWorthTheDeadCube) {
  // Cap 4, a 1-cube: the beavered 4-cube is dead, worth four times the
  // cubeless value to the doubler. The taker beavers only where that leaves
  // the doubler less than the take (-0.296 at the opening, 4 x 0.0196
  // = +0.078 beavered: a take).
  const CubeInfo c = capped(money(CubeOwner::CENTERED, false, true), 4);
  const CubeAction opening = cube_action(c, 0.02f, -0.296f, 0.0196f, DECISION_RULE);
  EXPECT_FALSE(opening.is_beaver);
  EXPECT_EQ(opening.dt, -0.296f);
  EXPECT_TRUE(opening.takes);
  const CubeAction pays = cube_action(c, -0.9f, -0.4f, -0.15f, DECISION_RULE);
  EXPECT_TRUE(pays.is_beaver);
  EXPECT_EQ(pays.dt, 4.0f * -0.15f);
  EXPECT_EQ(pays.value(), -0.6f);
  // A 2-cube capped at 8 the same way; the dead value is per unit of the
  // cube on roll.
  CubeInfo two = capped(money(CubeOwner::PLAYER, false, true), 8);
  two.cube_value = 2;
  EXPECT_EQ(cube_action(two, -0.9f, -0.4f, -0.15f, SEARCH_RULE).dt, -0.6f);
  EXPECT_FALSE(cube_action(two, -0.9f, -0.4f, -0.05f, SEARCH_RULE).is_beaver);
  // The reported decision carries it.
  const CubeDecision d = cube_decision_from_values(c, 0.02f, -0.296f, 0.0196f, DECISION_RULE);
  EXPECT_FALSE(d.is_beaver);
  EXPECT_EQ(d.equity_dt, -0.296f);
}

TEST(CubeAction, TiesGoToTheDoubleOnlyInsideTheSearches) {
  const CubeAction decision = cube_action(money(), 0.7f, 0.7f, kCubeless, DECISION_RULE);
  const CubeAction search = cube_action(money(), 0.7f, 0.7f, kCubeless, SEARCH_RULE);
  EXPECT_FALSE(decision.doubles);
  EXPECT_TRUE(search.doubles);
  EXPECT_EQ(decision.value(), search.value());
  // At the cash point: the search doubles and the opponent passes.
  const CubeAction cash = cube_action(money(), 1.0f, 1.2f, kCubeless, SEARCH_RULE);
  EXPECT_TRUE(cash.doubles);
  EXPECT_FALSE(cash.takes);
  EXPECT_EQ(cash.value(), 1.0f);
}

TEST(CubeAction, TrailerDoublesAfterTheCrawfordGame) {
  // 3-away against 1-away after the Crawford game: the trailer doubles even
  // when holding the cube looks better.
  const CubeInfo post = match_cube(3, 1, 1, CubeOwner::CENTERED);
  ASSERT_TRUE(trailer_must_double(post));
  const float dp = double_pass_value(post);
  const CubeAction d = cube_action(post, 0.4f, 0.3f, kCubeless, DECISION_RULE);
  EXPECT_TRUE(d.doubles);
  EXPECT_EQ(d.takes, 0.3f <= dp);
  EXPECT_EQ(d.value(), std::min(0.3f, dp));
  // Inside the searches and wherever the game is played on, the values
  // decide: a trailer too good to double plays on, one that gains by the
  // double doubles.
  EXPECT_FALSE(cube_action(post, 0.4f, 0.3f, kCubeless, SEARCH_RULE).doubles);
  const CubeAction too_good = cube_action(post, 0.8f, 1.0f, kCubeless, PLAY_ON_RULE);
  EXPECT_FALSE(too_good.doubles);
  EXPECT_EQ(too_good.value(), 0.8f);
  const CubeAction gains = cube_action(post, 0.3f, 0.4f, kCubeless, PLAY_ON_RULE);
  EXPECT_TRUE(gains.doubles);
  EXPECT_EQ(gains.value(), std::min(0.4f, dp));
  // The Crawford game itself: nobody doubles.
  const CubeInfo crawford = match_cube(3, 1, 1, CubeOwner::CENTERED, true);
  EXPECT_FALSE(trailer_must_double(crawford));
  const CubeAction c = cube_action(crawford, 0.4f, 0.3f, kCubeless, DECISION_RULE);
  EXPECT_FALSE(c.doubles);
  EXPECT_TRUE(c.takes);
  EXPECT_EQ(c.value(), 0.4f);
  // The leader is not the trailer.
  EXPECT_FALSE(trailer_must_double(match_cube(1, 3, 1, CubeOwner::CENTERED)));
}

TEST(CubeAction, JacobyRule) {
  EXPECT_TRUE(jacoby_active(money(CubeOwner::CENTERED, true)));
  EXPECT_FALSE(jacoby_active(money(CubeOwner::PLAYER, true)));
  EXPECT_FALSE(jacoby_active(money(CubeOwner::CENTERED, false)));
  CubeInfo m = match_cube(5, 3, 1, CubeOwner::CENTERED);
  m.jacoby = true;
  EXPECT_FALSE(jacoby_active(m));  // money play only
  // Only while the cube can be turned: at its cap gammons count.
  EXPECT_FALSE(jacoby_active(capped(money(CubeOwner::CENTERED, true), 1)));
  EXPECT_TRUE(jacoby_active(capped(money(CubeOwner::CENTERED, true), 2)));
}

TEST(CubeAction, ReportedDecisionInMoneyPlay) {
  const CubeDecision d =
      cube_decision_from_values(money(CubeOwner::CENTERED, false, true), 0.3f, -0.2f, kCubeless, DECISION_RULE);
  EXPECT_EQ(d.equity_nd, 0.3f);
  EXPECT_EQ(d.equity_dt, -0.4f);  // beavered
  EXPECT_EQ(d.equity_dp, 1.0f);
  EXPECT_TRUE(d.is_beaver);
  EXPECT_FALSE(d.should_double);
  EXPECT_TRUE(d.should_take);
  EXPECT_EQ(d.optimal_equity, 0.3f);
}

TEST(CubeAction, ReportedDecisionInMatchPlay) {
  const CubeInfo c = match_cube(5, 3, 1, CubeOwner::CENTERED);
  const float nd = 0.38f, dt = 0.41f;
  const float dp = double_pass_value(c);
  ASSERT_GT(dp, dt);  // a take
  const CubeDecision d = cube_decision_from_values(c, nd, dt, kCubeless, DECISION_RULE);
  auto eq = [](float mwc) { return mwc2eq(mwc, 5, 3, 1, false); };
  EXPECT_EQ(d.equity_nd, eq(nd));
  EXPECT_EQ(d.equity_dt, eq(dt));
  EXPECT_EQ(d.equity_dp, eq(dp));
  EXPECT_TRUE(d.should_double);
  EXPECT_TRUE(d.should_take);
  EXPECT_EQ(d.optimal_equity, eq(dt));
  EXPECT_FALSE(d.is_beaver);
}

TEST(CubeAction, MatchErrorsFollowTheSlopeOfTheConversion) {
  // mwc2eq is a straight line of slope 2 / (W - L) between losing and
  // winning the cube, so both orders give the error times that slope.
  const CubeInfo c = match_cube(5, 3, 1, CubeOwner::CENTERED);
  const float W = get_met_after(5, 3, 1, true, false);
  const float L = get_met_after(5, 3, 1, false, false);
  const float expected = 0.02f * 2.0f / (W - L);
  EXPECT_NEAR(match_se_to_equity_slope_first(c, 0.45f, 0.02f), expected, 1e-5f);
  EXPECT_NEAR(match_se_to_equity_error_first(c, 0.45f, 0.02f), expected, 1e-5f);
  // No error stays no error (the slope is measured over 0.001 then).
  EXPECT_EQ(match_se_to_equity_slope_first(c, 0.45f, 0.0f), 0.0f);
  EXPECT_EQ(match_se_to_equity_error_first(c, 0.45f, 0.0f), 0.0f);
}
