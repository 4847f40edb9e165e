// Board model: 26 signed counts seen from the side to move.
// Index 25 is the mover's bar, index 0 the opponent's bar, points 1..24 hold
// the mover's checkers as positive and the opponent's as negative counts.
#pragma once

#include <array>
#include <string>
#include <utility>

namespace tamrel {

using Board = std::array<int, 26>;

// Outcome probabilities of the positive side: win, win gammon, win
// backgammon, lose gammon, lose backgammon (gammons include backgammons).
using Probs = std::array<float, 5>;

// Cubeless equity of outcome probabilities. The sums are written out in a
// fixed order because results must repeat bit for bit: left to right in
// double and in single precision, and in the grouping the cubeful searches
// use to break near-ties.
inline double outcome_equity(const Probs& p) { return 2.0 * p[0] - 1.0 + p[1] + p[2] - p[3] - p[4]; }
inline float outcome_equity_f(const Probs& p) { return 2.0f * p[0] - 1.0f + p[1] + p[2] - p[3] - p[4]; }
inline float cubeless_equity_f(const Probs& p) { return ((p[2] + p[1]) - 1.0f) + ((2.0f * p[0] - p[3]) - p[4]); }

// Codes of check_game_over, from the side to move of the board passed in.
enum GameResult : int {
  GAME_LOSS_BACKGAMMON = -3,
  GAME_LOSS_GAMMON = -2,
  GAME_LOSS_SINGLE = -1,
  GAME_NOT_OVER = 0,
  GAME_WIN_SINGLE = 1,
  GAME_WIN_GAMMON = 2,
  GAME_WIN_BACKGAMMON = 3,
};

// The standard starting position (its own flip).
Board starting_board();

Board flip(const Board& board);
int check_game_over(const Board& board);
bool is_race(const Board& board);
bool is_crashed(const Board& board);
int player_checkers_on_board(const Board& board);
int player_borne_off(const Board& board);
int opponent_borne_off(const Board& board);
std::pair<int, int> pip_counts(const Board& board);

// Checkers of each side, bars included (a negative bar entry holds none):
// (the mover's, the opponent's), summed without overflow.
std::pair<long long, long long> checkers_per_side(const Board& board);

// Every analysis (searches, cube decisions, rollouts, scoring and rating
// sets, batch items, training data) takes only positions a game can have:
// at most 15 checkers of a side, and not both sides without a checker (a
// game that nobody can win). Throws std::invalid_argument starting with
// `what`. The encoders and feature functions take any counts.
void check_analysable(const Board& board, const std::string& what);

}  // namespace tamrel
