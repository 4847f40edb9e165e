// Match equity table, MWC conversions, match-play cash points and the live
// match conversion.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "engine/cube/cube.h"
#include "engine/cube/match_equity.h"
#include "tests/support/cube_states.h"

using namespace tamrel;
using tamrel::testing::match_cube;

TEST(MatchEquityTable, StatedProperties) {
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(MET_PRE[i][i], 0.5f);
    for (int j = 0; j < 25; ++j) EXPECT_NEAR(MET_PRE[i][j] + MET_PRE[j][i], 1.0f, 1e-6f) << i << "," << j;
    for (int j = 0; j + 1 < 25; ++j) {
      EXPECT_LT(MET_PRE[i][j], MET_PRE[i][j + 1]) << "row " << i;
      EXPECT_GT(MET_PRE[j][i], MET_PRE[j + 1][i]) << "column " << i;
    }
  }
  EXPECT_EQ(MET_POST_CRAWFORD[0], 0.5f);
  for (int n = 0; n + 1 < 25; ++n) EXPECT_GT(MET_POST_CRAWFORD[n], MET_POST_CRAWFORD[n + 1]);
}

TEST(MatchEquityTable, BindingValues) {
  const float row1[25] = {0.5f,      0.67736f,  0.75076f,  0.81436f,  0.84179f, 0.88731f, 0.90724f,
                          0.9325f,   0.94402f,  0.959275f, 0.966442f, 0.975534f, 0.979845f, 0.985273f,
                          0.987893f, 0.99114f,  0.99273f,  0.99467f,  0.99563f, 0.99679f, 0.99737f,
                          0.99807f,  0.99842f,  0.99884f,  0.99905f};
  const float row2[25] = {0.32264f,  0.5f,      0.59947f,  0.6687f,   0.74359f,  0.7994f,  0.84225f,
                          0.87539f,  0.90197f,  0.923034f, 0.939311f, 0.95247f,  0.962495f, 0.970701f,
                          0.976887f, 0.98196f,  0.9858f,   0.98893f,  0.99129f,  0.99322f, 0.99466f,
                          0.99585f,  0.99675f,  0.99746f,  0.99802f};
  const float above[24] = {0.67736f,  0.59947f,  0.5715f,   0.57732f,  0.56635f, 0.56261f, 0.5548f,   0.55442f,
                           0.550196f, 0.548547f, 0.545552f, 0.544068f, 0.541943f, 0.54075f, 0.53916f, 0.53796f,
                           0.53676f,  0.53574f,  0.53475f,  0.53387f,  0.53303f,  0.53226f, 0.53153f, 0.53086f};
  const float post[25] = {0.5f,      0.48803f,  0.32264f, 0.31002f,  0.19012f,  0.18072f, 0.11559f,
                          0.10906f,  0.06953f,  0.065161f, 0.042069f, 0.03906f, 0.025371f, 0.023428f,
                          0.015304f, 0.01405f,  0.00924f, 0.00842f,  0.00556f,  0.00505f, 0.00336f,
                          0.00303f,  0.00203f,  0.00182f, 0.00123f};
  for (int j = 0; j < 25; ++j) {
    EXPECT_EQ(MET_PRE[0][j], row1[j]) << j;
    EXPECT_EQ(MET_PRE[1][j], row2[j]) << j;
    EXPECT_EQ(MET_POST_CRAWFORD[j], post[j]) << j;
  }
  for (int k = 0; k < 24; ++k) EXPECT_EQ(MET_PRE[k][k + 1], above[k]) << k;
}

TEST(GetMet, Lookups) {
  EXPECT_EQ(get_met(0, 5, false), 1.0f);
  EXPECT_EQ(get_met(5, 0, true), 0.0f);
  EXPECT_EQ(get_met(0, 0, false), 1.0f);
  EXPECT_EQ(get_met(-3, 2, false), 1.0f);
  EXPECT_EQ(get_met(30, 40, false), get_met(25, 25, false));
  EXPECT_EQ(get_met(30, 40, false), 0.5f);
  EXPECT_EQ(get_met(INT_MAX, 3, false), MET_PRE[24][2]);
  EXPECT_EQ(get_met(1, 4, true), 1.0f - 0.31002f);
  EXPECT_EQ(get_met(1, 4, false), 0.81436f);
  EXPECT_EQ(get_met(4, 1, true), 0.31002f);
  EXPECT_EQ(get_met(1, 1, true), 0.5f);
  EXPECT_EQ(get_met(1, 1, false), 0.5f);
  // The test for 1 point is made before clamping: 40-away against 1-away
  // reads the 25-away post-Crawford entry.
  EXPECT_EQ(get_met(40, 1, true), MET_POST_CRAWFORD[24]);
}

TEST(GetMet, AfterGame) {
  // 4-away 3-away, the opponent wins 2: 4-away 1-away. With the flag
  // (after the Crawford game) post-Crawford; without, the Crawford game.
  EXPECT_EQ(get_met_after(4, 3, 2, false, true), 0.31002f);
  EXPECT_EQ(get_met_after(4, 3, 2, false, false), MET_PRE[3][0]);
  // Starting from a 1-away score, the next game is post-Crawford.
  EXPECT_EQ(get_met_after(4, 1, 1, true, false), MET_POST_CRAWFORD[2]);
  EXPECT_EQ(get_met_after(3, 5, 3, true, false), 1.0f);
  EXPECT_EQ(get_met_after(3, 5, 8, false, false), 0.0f);
  EXPECT_EQ(get_met_after(3, 5, 1, true, false), MET_PRE[1][4]);
  // Huge point counts saturate instead of overflowing.
  EXPECT_EQ(get_met_after(3, 5, INT_MAX, true, false), 1.0f);
  EXPECT_EQ(get_met_after(3, 5, INT_MIN, true, false), MET_PRE[24][4]);
  EXPECT_EQ(detail::met_after(INT_MIN, 5, INT64_MAX / 2, true, false), 1.0f);
}

TEST(MatchConversions, CubelessMwc) {
  // A certain single win and a certain loss.
  EXPECT_EQ(cubeless_mwc(keep_raw_values({1, 0, 0, 0, 0}), 5, 4, 2, false), get_met_after(5, 4, 2, true, false));
  EXPECT_EQ(cubeless_mwc(keep_raw_values({0, 0, 0, 0, 0}), 5, 4, 2, false), get_met_after(5, 4, 2, false, false));
  // Gammons count twice, backgammons three times the cube.
  const PossibleProbs pr = keep_raw_values({0.6f, 0.2f, 0.05f, 0.1f, 0.02f});
  const float expect = 0.4f * MET_PRE[6][8] + 0.15f * MET_PRE[4][8] + 0.05f * MET_PRE[2][8] + 0.3f * MET_PRE[8][6] +
                       0.08f * MET_PRE[8][4] + 0.02f * MET_PRE[8][2];
  EXPECT_NEAR(cubeless_mwc(pr, 9, 9, 2, false), expect, 1e-6f);
  EXPECT_NEAR(cubeless_mwc(pr, 9, 9, INT_MAX, false), 0.6f, 1e-6f);  // every outcome ends the match
}

TEST(MatchConversions, EquityAndMwc) {
  // W and L are the MWC of winning and losing the cube value.
  EXPECT_NEAR(eq2mwc(1.0f, 5, 3, 1, false), MET_PRE[3][2], 1e-6f);
  EXPECT_NEAR(eq2mwc(-1.0f, 5, 3, 1, false), MET_PRE[4][1], 1e-6f);
  for (int a1 : {2, 3, 7, 25})
    for (int a2 : {1, 4, 11})
      for (int cube : {1, 2, 4})
        for (float e : {-1.0f, -0.37f, 0.0f, 0.5f, 1.0f}) {
          const float back = mwc2eq(eq2mwc(e, a1, a2, cube, false), a1, a2, cube, false);
          EXPECT_NEAR(back, e, 1e-5f) << a1 << " " << a2 << " " << cube;
        }
  // Both lookups answer 1.0: no spread, equity 0.
  EXPECT_EQ(mwc2eq(0.7f, 0, 3, 1, false), 0.0f);
  EXPECT_EQ(dp_mwc(5, 3, 2, false), MET_PRE[2][2]);
}

TEST(MatchConversions, CanDouble) {
  EXPECT_FALSE(can_double_match(2, 5, 2, CubeOwner::CENTERED, false));
  EXPECT_TRUE(can_double_match(2, 5, 1, CubeOwner::CENTERED, false));
  EXPECT_TRUE(can_double_match(2, 5, 1, CubeOwner::PLAYER, false));
  EXPECT_FALSE(can_double_match(2, 5, 1, CubeOwner::OPPONENT, false));
  EXPECT_FALSE(can_double_match(5, 5, 1, CubeOwner::CENTERED, true));
  EXPECT_FALSE(can_double_match(1, 5, 0, CubeOwner::CENTERED, false));
  EXPECT_TRUE(can_double_match(3, 0, 1, CubeOwner::CENTERED, false));  // away2 is not consulted
}

TEST(MatchCashPoints, HandWorked) {
  float cp = -1, cpo = -1;
  // Whatever the gammon shares, a doubled cube decides the match.
  get_match_points(2, 2, 1, false, 0.3f, 0.05f, 0.2f, 0.01f, cp, cpo);
  EXPECT_EQ(cp, 0.67736f);
  EXPECT_EQ(cpo, 0.67736f);
  // 3-away 3-away: level 1 (cube 2) cash at 0.75076; level 0 reads it:
  // 1 + (0.75076 - 0.59947) * 0.75076 / (0.24924 - 0.75076).
  get_match_points(3, 3, 1, false, 0, 0, 0, 0, cp, cpo);
  EXPECT_NEAR(cp, 0.7735236f, 1e-6f);
  EXPECT_NEAR(cpo, 0.7735236f, 1e-6f);
  // 2-away 4-away: the player's take of a double would be redoubled to 4
  // at once (win 4: the match); the opponent's side is a plain dead cube.
  get_match_points(2, 4, 1, false, 0, 0, 0, 0, cp, cpo);
  EXPECT_EQ(cp, 0.81436f);
  EXPECT_NEAR(cpo, 0.40053f / 0.5f, 1e-6f);
  // Long match, no gammons: close to the money cash point 0.8.
  get_match_points(25, 25, 1, false, 0, 0, 0, 0, cp, cpo);
  EXPECT_LT(cp, 0.8f);
  EXPECT_GT(cp, 0.79f);
  EXPECT_EQ(cp, cpo);
}

TEST(MatchCashPoints, BoundedForAnyInput) {
  // Cube values below 1 and scores far beyond the table must neither hang
  // nor run past the level table.
  float cp, cpo;
  for (int cube : {0, -1, -7, INT_MIN, INT_MAX}) {
    for (int away : {3, 25, 100000, INT_MAX}) {
      cp = cpo = -1;
      get_match_points(away, away, cube, false, 0.1f, 0.0f, 0.1f, 0.0f, cp, cpo);
      EXPECT_GE(cp, 0.0f);
      EXPECT_LE(cp, 1.0f);
      EXPECT_GE(cpo, 0.0f);
      EXPECT_LE(cpo, 1.0f);
    }
  }
  get_match_points(INT_MIN, INT_MIN, 1, false, 0, 0, 0, 0, cp, cpo);
  EXPECT_TRUE(std::isfinite(cp) && std::isfinite(cpo));
}

TEST(MatchLiveCube, ShapesByHand) {
  // 2-away 2-away, no gammons: centred live MWC is p itself.
  const PossibleProbs p6 = keep_raw_values({0.6f, 0, 0, 0, 0});
  EXPECT_NEAR(cl2cf_match(p6, match_cube(2, 2, 1, CubeOwner::CENTERED), 1.0f), 0.6f, 1e-6f);
  EXPECT_NEAR(cl2cf_match(p6, match_cube(2, 2, 1, CubeOwner::CENTERED), 0.68f), 0.579351f, 1e-6f);
  // Player shape below its cash point: from LOSE at 0 to W1 at 0.67736.
  EXPECT_NEAR(cl2cf_match(p6, match_cube(2, 2, 1, CubeOwner::PLAYER), 1.0f),
              0.32264f + (0.67736f - 0.32264f) * 0.6f / 0.67736f, 1e-6f);
  // 3-away 3-away owned by the opponent: from L1 at the take point
  // 1 - 0.7735236 to WIN at 1.
  const PossibleProbs p5 = keep_raw_values({0.5f, 0, 0, 0, 0});
  const float tp = 1.0f - 0.7735236f;
  EXPECT_NEAR(cl2cf_match(p5, match_cube(3, 3, 1, CubeOwner::OPPONENT), 1.0f),
              0.40053f + (0.59947f - 0.40053f) * (0.5f - tp) / 0.7735236f, 2e-6f);
}

TEST(MatchLiveCube, CubelessCases) {
  const PossibleProbs pr = keep_raw_values({0.58f, 0.17f, 0.01f, 0.12f, 0.01f});
  for (CubeOwner o : {CubeOwner::CENTERED, CubeOwner::PLAYER, CubeOwner::OPPONENT})
    for (float x : {0.0f, 0.68f, 1.0f})
      EXPECT_EQ(cl2cf_match(pr, match_cube(4, 1, 1, o, true), x), cubeless_mwc(pr, 4, 1, 1, true));
  const float dead = cubeless_mwc(pr, 4, 6, 4, false);
  EXPECT_EQ(cl2cf_match(pr, match_cube(4, 6, 4, CubeOwner::PLAYER), 0.68f), dead);     // cube >= points needed
  EXPECT_NE(cl2cf_match(pr, match_cube(4, 6, 4, CubeOwner::CENTERED), 0.68f), dead);   // the opponent can still use it
  EXPECT_NE(cl2cf_match(pr, match_cube(4, 6, 4, CubeOwner::OPPONENT), 0.68f), dead);
  EXPECT_EQ(cl2cf_match(pr, match_cube(4, 6, 2, static_cast<CubeOwner>(5)), 0.68f), cubeless_mwc(pr, 4, 6, 2, false));
  EXPECT_NEAR(cl2cf_match(pr, match_cube(7, 6, 1, CubeOwner::CENTERED), 0.0f), cubeless_mwc(pr, 7, 6, 1, false), 1e-6f);
  CubeInfo capped = match_cube(7, 6, 2, CubeOwner::CENTERED);
  capped.max_cube_value = 2;
  EXPECT_EQ(cl2cf_match(pr, capped, 0.68f), cubeless_mwc(pr, 7, 6, 2, false));
}

TEST(MatchLiveCube, EndsOfPlayerShape) {
  // p = 0 gives LOSE, p = 1 gives WIN, at x = 1.
  const PossibleProbs lose = keep_raw_values({0.0f, 0.0f, 0.0f, 0.4f, 0.1f});
  const float LOSE = 0.6f * MET_PRE[6][4] + 0.3f * MET_PRE[6][3] + 0.1f * MET_PRE[6][2];
  EXPECT_NEAR(cl2cf_match(lose, match_cube(7, 6, 1, CubeOwner::PLAYER), 1.0f), LOSE, 1e-6f);
  const PossibleProbs win = keep_raw_values({1.0f, 0.5f, 0.0f, 0.0f, 0.0f});
  const float WIN = 0.5f * MET_PRE[5][5] + 0.5f * MET_PRE[4][5];
  EXPECT_NEAR(cl2cf_match(win, match_cube(7, 6, 1, CubeOwner::PLAYER), 1.0f), WIN, 1e-6f);
}

TEST(MatchLiveCube, MoneyStateFollowsOwnerAlone) {
  const PossibleProbs pr = keep_raw_values({0.6f, 0.1f, 0.0f, 0.1f, 0.0f});
  EXPECT_EQ(cl2cf_match(pr, CubeInfo(1, static_cast<CubeOwner>(9)), 0.68f), 0.0f);
  EXPECT_TRUE(std::isfinite(cl2cf_match(pr, CubeInfo(1, CubeOwner::CENTERED), 0.68f)));
}
