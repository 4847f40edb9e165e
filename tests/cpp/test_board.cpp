#include <gtest/gtest.h>

#include "engine/board/board.h"

using namespace tamrel;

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
