// Board model: 26 signed counts seen from the side to move.
// Index 25 is the mover's bar, index 0 the opponent's bar, points 1..24 hold
// the mover's checkers as positive and the opponent's as negative counts.
// Beside it the outcome probabilities, the rule that removes the outcomes a
// board rules out (and the type of what passed it), and the cubeless
// equities.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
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

// A probability held to [0, 1], for the two sources of probabilities that
// can pass a bound: the bearoff database's single-precision sums (their
// rounding) and a rollout's means (variance reduction subtracts a luck
// that nothing bounds). The bound passed is the nearest probability; values
// inside, and a NaN (a fault, not an overshoot), stay as they are. Each is
// held on its own, and outcomes in order stay in order (a gammon at most
// its win before stays so).
inline float unit_interval(float p) { return std::min(std::max(p, 0.0f), 1.0f); }
inline Probs unit_interval(Probs p) {
  for (float& x : p) x = unit_interval(x);
  return p;
}

// ---------------------------------------------------------------------------
// The outcomes a board rules out

// Probabilities that have passed the rule below: the outcomes their board
// rules out are removed. Whatever turns probabilities into a value (the
// cubeless sums below, the cube's conversions and decisions, the
// searches', rollouts' and batches' outcome values and reported equities)
// takes only these, so the compiler lists every place where probabilities
// become a value. Made only by
// - the rule, from a board and probabilities (without_impossible_gammons);
// - a finished game's result (terminal_probs: exact, the rule keeps it);
// - the same outcomes from the other side (invert_probs: the rule treats
//   both sides alike);
// - keep_raw_values, the one door for the places that value raw
//   probabilities on purpose (a strategy's own cubeless choice, training
//   targets, probabilities a caller gives): each says so by its name.
// Free to read: it is the Probs it holds (a conversion to const Probs&).
class PossibleProbs {
 public:
  // Storage, as Probs: PossibleProbs{} is all zeros, which no board rules
  // out.
  PossibleProbs() = default;

  const Probs& probs() const { return p_; }
  operator const Probs&() const { return p_; }
  float operator[](std::size_t i) const { return p_[i]; }
  bool operator==(const PossibleProbs& o) const { return p_ == o.p_; }
  bool operator!=(const PossibleProbs& o) const { return p_ != o.p_; }

 private:
  explicit PossibleProbs(const Probs& p) : p_(p) {}
  Probs p_;

  friend PossibleProbs without_impossible_gammons(const Board& b, Probs p);
  friend PossibleProbs without_impossible_gammons(const Board& b, const Probs& p, int roll_pips, int bound);
  friend PossibleProbs terminal_probs(int game_over_code);
  friend PossibleProbs invert_probs(const PossibleProbs& p);
  friend PossibleProbs keep_raw_values(const Probs& p);
};

namespace outcome_rule_detail {
// The rule's one body, in place (board.cpp); the forms below are its only
// callers.
void remove_ruled_out(const Board& b, Probs& p);
}  // namespace outcome_rule_detail

// The rule: probabilities of a board's positive side without the outcomes
// the board rules out: no gammon loss once that side has borne off, no
// gammon win once the other side has, and in a race no backgammon where
// nobody can be caught. Where probabilities become a cubeful equity, a
// cubeful choice of play or a batch's record of a play or a position,
// they pass through it first (a strategy's own cubeless choice ranks by
// its evaluation as it stands: that is the strategy's own play).
// A condition added here must hold for pips_before_outcomes_ruled_out
// too: that bound promises that no board reached by fewer pips meets any
// condition of the rule, and the searches skip the rule on its word.
inline PossibleProbs without_impossible_gammons(const Board& b, Probs p) {
  outcome_rule_detail::remove_ruled_out(b, p);
  return PossibleProbs(p);
}

// The fewest pips a roll of the side on roll at b must move before a board
// after it can be one the rule above changes anything on (a checker of the
// mover borne off, or a race): 0 when a board of b's can be one already (a
// side has borne off, or b is a race). A bound, never more than the truth:
// a search skips the rule for rolls of fewer pips, with the same answers.
int pips_before_outcomes_ruled_out(const Board& b);

// The rule for b, a board a roll of roll_pips reached from a board whose
// bound above is `bound`: skipped where the roll is too short for it to
// change anything (the same answers as the rule itself).
inline PossibleProbs without_impossible_gammons(const Board& b, const Probs& p, int roll_pips, int bound) {
  return roll_pips >= bound ? without_impossible_gammons(b, p) : PossibleProbs(p);
}

// The exact outcome of a finished game by its check_game_over code.
PossibleProbs terminal_probs(int game_over_code);

inline PossibleProbs invert_probs(const PossibleProbs& p) { return PossibleProbs(invert_probs(p.probs())); }

// Probabilities valued as they are, with no board's rule: a strategy's own
// raw values, kept on purpose where the value measures that strategy's own
// play (its cubeless choices), trains it (training targets), or comes from
// a caller (probabilities given from Python).
inline PossibleProbs keep_raw_values(const Probs& p) { return PossibleProbs(p); }

// ---------------------------------------------------------------------------
// Cubeless equity: 2 win - 1 + win gammon + win backgammon - lose gammon -
// lose backgammon. The sums below differ only in precision and in the order
// of their additions, on purpose: each caller keeps one order because its
// answers must repeat bit for bit. A new caller picks the order of the
// answers it must agree with; no order is ever rewritten. Every sum reads
// probabilities that passed the rule, or raw ones a site keeps by name
// (keep_raw_values): the strategies' own equities of their own outputs
// (probs_equity, candidate_list_equity) are such sites.

// Double, left to right: the cubeless searches' scores, rollout luck and
// rollout results, training benches.
inline double outcome_equity(const PossibleProbs& p) { return 2.0 * p[0] - 1.0 + p[1] + p[2] - p[3] - p[4]; }

// Weighted means, in double precision, of probabilities that passed the
// rule (the expectation over the 21 rolls that the rollouts' variance
// reduction measures a roll's luck against): made only from PossibleProbs,
// so what the rule removed from every term is absent from the mean too.
class PossibleMeans {
 public:
  PossibleMeans() = default;  // all zeros
  // Adds w times p, each product in single precision, summed in double.
  void add(float w, const PossibleProbs& p) {
    for (std::size_t k = 0; k < 5; ++k) m_[k] += static_cast<double>(w * p[k]);
  }
  // Every sum times `factor` (once the weights are summed: the mean).
  void scale(double factor) {
    for (double& v : m_) v *= factor;
  }
  double operator[](std::size_t k) const { return m_[k]; }

 private:
  std::array<double, 5> m_{};
};

// The same order as above, over such means.
inline double outcome_equity(const PossibleMeans& m) { return 2.0 * m[0] - 1.0 + m[1] + m[2] - m[3] - m[4]; }
// Single, left to right: the cube conversions and decisions (money dead cube)
// and the decision rollouts' cubeless equity.
inline float outcome_equity_f(const PossibleProbs& p) { return 2.0f * p[0] - 1.0f + p[1] + p[2] - p[3] - p[4]; }
// Single, gammons first: the cubeful searches' dead-cube and finished-game
// values and their near-tie ordering of candidates.
inline float cubeless_equity_f(const PossibleProbs& p) {
  return ((p[2] + p[1]) - 1.0f) + ((2.0f * p[0] - p[3]) - p[4]);
}
// Double, gammons first: the network strategies' equities and candidate
// scores.
inline double probs_equity(const PossibleProbs& p) {
  return (static_cast<double>(p[1]) + p[2] - 1.0) + ((2.0 * p[0] - p[3]) - p[4]);
}
// Double, wins against losses: the candidate-list defaults of Strategy.
inline double candidate_list_equity(const PossibleProbs& p) {
  return (2.0 * p[0] + ((static_cast<double>(p[1]) + p[2]) - 1.0)) - (static_cast<double>(p[3]) + p[4]);
}
// Single, singles then gammons: the cubeful move choice across cube states,
// between survivors whose cubeful values tie.
inline float tied_survivor_equity_f(const PossibleProbs& p) {
  return ((2.0f * p[0] - 1.0f) - p[3]) + ((p[1] + p[2]) - p[4]);
}
// Single, win and loss terms alternating: what the module reports beside
// probabilities (the cubeless equity function, cube-decision results,
// pre-roll batch results).
inline float reported_equity_f(const PossibleProbs& p) {
  return ((((2.0f * p[0] - 1.0f) + p[1]) - p[3]) + p[2]) - p[4];
}
// The same order in double: evaluation results and post-move batch results.
inline double reported_equity(const PossibleProbs& p) { return ((((2.0 * p[0] - 1.0) + p[1]) - p[3]) + p[2]) - p[4]; }
// Gammons counted as single games (the Jacoby rule with a centred cube).
inline float single_game_equity_f(const PossibleProbs& p) { return 2.0f * p[0] - 1.0f; }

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
