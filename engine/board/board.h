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

// The same outcomes seen from the other side.
inline Probs invert_probs(const Probs& p) { return {1.0f - p[0], p[3], p[4], p[1], p[2]}; }
// Standard errors of probabilities, seen from the other side: exchanged as
// the probabilities are (1 - win spreads exactly as win does).
inline Probs invert_prob_errors(const Probs& e) { return {e[0], e[3], e[4], e[1], e[2]}; }

// Cubeless equity: 2 win - 1 + win gammon + win backgammon - lose gammon -
// lose backgammon. The sums below differ only in precision and in the order
// of their additions, on purpose: each caller keeps one order because its
// answers must repeat bit for bit. A new caller picks the order of the
// answers it must agree with; no order is ever rewritten.

// Double, left to right: the cubeless searches' scores, rollout luck and
// rollout results, training benches.
inline double outcome_equity(const Probs& p) { return 2.0 * p[0] - 1.0 + p[1] + p[2] - p[3] - p[4]; }
// The same over the double means of the rollouts' variance reduction.
inline double outcome_equity(const double (&m)[5]) { return 2.0 * m[0] - 1.0 + m[1] + m[2] - m[3] - m[4]; }
// Single, left to right: the cube conversions and decisions (money dead cube)
// and the decision rollouts' cubeless equity.
inline float outcome_equity_f(const Probs& p) { return 2.0f * p[0] - 1.0f + p[1] + p[2] - p[3] - p[4]; }
// Single, gammons first: the cubeful searches' dead-cube and finished-game
// values and their near-tie ordering of candidates.
inline float cubeless_equity_f(const Probs& p) { return ((p[2] + p[1]) - 1.0f) + ((2.0f * p[0] - p[3]) - p[4]); }
// Double, gammons first: the network strategies' equities and candidate
// scores.
inline double probs_equity(const Probs& p) {
  return (static_cast<double>(p[1]) + p[2] - 1.0) + ((2.0 * p[0] - p[3]) - p[4]);
}
// Double, wins against losses: the candidate-list defaults of Strategy.
inline double candidate_list_equity(const Probs& p) {
  return (2.0 * p[0] + ((static_cast<double>(p[1]) + p[2]) - 1.0)) - (static_cast<double>(p[3]) + p[4]);
}
// Single, singles then gammons: the cubeful move choice across cube states,
// between survivors whose cubeful values tie.
inline float tied_survivor_equity_f(const Probs& p) { return ((2.0f * p[0] - 1.0f) - p[3]) + ((p[1] + p[2]) - p[4]); }
// Single, win and loss terms alternating: what the module reports beside
// probabilities (the cubeless equity function, cube-decision results,
// pre-roll batch results).
inline float reported_equity_f(const Probs& p) { return ((((2.0f * p[0] - 1.0f) + p[1]) - p[3]) + p[2]) - p[4]; }
// The same order in double: evaluation results and post-move batch results.
inline double reported_equity(const Probs& p) { return ((((2.0 * p[0] - 1.0) + p[1]) - p[3]) + p[2]) - p[4]; }
// Gammons counted as single games (the Jacoby rule with a centred cube).
inline float single_game_equity_f(const Probs& p) { return 2.0f * p[0] - 1.0f; }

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
// no negative count on either bar (index 0 or 25), at most 15 checkers of a
// side, and not both sides without a checker (a game that nobody can win).
// Throws std::invalid_argument starting with `what`. The encoders and
// feature functions take any counts.
void check_analysable(const Board& board, const std::string& what);

}  // namespace tamrel
