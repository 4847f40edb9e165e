#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/board/board.h"
#include "tests/support/errors.h"

using namespace tamrel;
using tamrel::testing::NOTHING_THROWN;
using tamrel::testing::thrown_message;

TEST(Board, CheckerCounts) {
  Board b = starting_board();
  EXPECT_EQ(player_checkers_on_board(b), 15);
  EXPECT_EQ(player_borne_off(b), 0);
  EXPECT_EQ(opponent_borne_off(b), 0);
  b[6] -= 2;
  b[25] = 1;
  b[0] = 2;
  b[19] += 2;  // two opponent checkers moved to its bar
  EXPECT_EQ(player_checkers_on_board(b), 14);
  EXPECT_EQ(player_borne_off(b), 1);
  EXPECT_EQ(opponent_borne_off(b), 0);
  b[1] = 0;
  EXPECT_EQ(opponent_borne_off(b), 2);
}

namespace {

// The message of check_analysable for `b`, or NOTHING_THROWN when it is
// accepted.
std::string refusal(const Board& b) {
  return thrown_message<std::invalid_argument>([&] { check_analysable(b, "board"); });
}

}  // namespace

TEST(Board, PositionsAGameCanHave) {
  const std::string too_many = "board has more than 15 checkers on a side";
  const std::string empty = "board has no checkers on either side";
  Board b = starting_board();
  EXPECT_EQ(refusal(b), NOTHING_THROWN);
  b[6] += 1;  // a sixteenth checker of the mover
  EXPECT_EQ(refusal(b), too_many);
  b = starting_board();
  b[0] = 1;  // a sixteenth checker of the opponent, on its bar
  EXPECT_EQ(refusal(b), too_many);
  b = starting_board();
  b[25] = 1;
  b[6] -= 1;  // fifteen with one on the bar
  EXPECT_EQ(refusal(b), NOTHING_THROWN);

  // One side without checkers is a finished game; both is no game.
  Board finished{};
  finished[20] = -15;
  EXPECT_EQ(refusal(finished), NOTHING_THROWN);
  EXPECT_EQ(refusal(Board{}), empty);
  // A bar holds a count of checkers: a negative one is no position, whatever
  // the rest of the board holds (the opponent's bar is looked at first).
  Board bars = starting_board();
  bars[0] = -1;
  EXPECT_EQ(refusal(bars), "board has a negative bar count: index 0 holds -1");
  bars = starting_board();
  bars[25] = -1;
  EXPECT_EQ(refusal(bars), "board has a negative bar count: index 25 holds -1");
  bars = Board{};
  bars[0] = -3;
  bars[25] = -3;
  EXPECT_EQ(refusal(bars), "board has a negative bar count: index 0 holds -3");
  // The sums do not overflow.
  Board huge{};
  for (int i = 1; i <= 24; ++i) huge[i] = i % 2 ? INT_MAX : INT_MIN;
  EXPECT_EQ(refusal(huge), too_many);
  EXPECT_EQ(checkers_per_side(huge), std::make_pair(12LL * INT_MAX, -12LL * INT_MIN));

  try {
    check_analysable(Board{}, "Decision board");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Decision board has no checkers on either side");
  }
}

// A probability past a bound is the bound; a probability inside keeps its
// bits, and a NaN stays NaN (a fault for the caller to see, not an
// overshoot to remove).
TEST(Probs, UnitIntervalHoldsOnlyWhatPassesABound) {
  const float below = -1.5217431e-06f, above = 1.0000324f;
  EXPECT_EQ(unit_interval(below), 0.0f);
  EXPECT_EQ(unit_interval(above), 1.0f);
  for (float inside : {0.0f, 1e-30f, 0.25f, std::nextafter(1.0f, 0.0f), 1.0f})
    EXPECT_EQ(unit_interval(inside), inside);
  EXPECT_TRUE(std::isnan(unit_interval(std::nanf(""))));
  const Probs held = unit_interval(Probs{above, 0.5f, below, 1.0f, 0.0f});
  EXPECT_EQ(held, (Probs{1.0f, 0.5f, 0.0f, 1.0f, 0.0f}));
}
